// List cursors: standard base64 with padding. Encoding any bytes must decode back to them; decoding
// any text must accept exactly the well-formed cursors, and report a fault position inside the text.
#pragma once

#include <charconv>

#include "fuzz/check.h"
#include "mcp/base64.h"

namespace fuzz {

namespace detail {

inline bool isBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Well-formed once line breaks are dropped: whole quanta of four, the last one may end in "=" or "==".
inline bool wellFormedBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isBase64Symbol(text[i])) continue;
    size_t fromEnd = text.size() - i;
    if (text[i] != '=' || fromEnd > 2) return false;
    if (fromEnd == 2 && text[i + 1] != '=') return false;
  }
  return true;
}

inline std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace detail

inline Status cursorDecoding(std::string_view input) {
  std::string encoded = mcp::encodeBase64(input);
  FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4, "encoding of {} bytes has {} symbols",
             input.size(), encoded.size());
  FUZZ_CHECK(detail::wellFormedBase64(encoded), "encoding is not well formed: {}", printable(encoded));
  Result<std::string> decodedBack = mcp::decodeBase64(encoded);
  FUZZ_CHECK(decodedBack && *decodedBack == input, "encoding {} of {} does not decode back",
             printable(encoded), printable(input));

  const std::string symbols = detail::withoutLineBreaks(input);
  const bool wellFormed = detail::wellFormedBase64(symbols);
  Result<std::string> decoded = mcp::decodeBase64(input);
  if (!decoded) {
    FUZZ_CHECK(!wellFormed, "well-formed cursor {} rejected: {}", printable(input),
               decoded.error().message());
    constexpr std::string_view prefix = "illegal base64 data at input byte ";
    const std::string& message = decoded.error().message();
    FUZZ_CHECK(message.starts_with(prefix), "unexpected error text {}", printable(message));
    size_t position = 0;
    auto [end, ec] =
        std::from_chars(message.data() + prefix.size(), message.data() + message.size(), position);
    FUZZ_CHECK(ec == std::errc() && end == message.data() + message.size(), "no position in {}",
               printable(message));
    FUZZ_CHECK(position <= input.size(), "fault position {} beyond the {} input bytes", position,
               input.size());
    return {};
  }
  FUZZ_CHECK(wellFormed, "malformed cursor {} accepted as {}", printable(input), printable(*decoded));
  const size_t padding = symbols.empty() ? 0 : symbols.size() - 1 - symbols.find_last_not_of('=');
  FUZZ_CHECK(decoded->size() == symbols.size() / 4 * 3 - padding, "{} symbols decoded to {} bytes",
             symbols.size(), decoded->size());
  // Re-encoding gives the same symbols, but for unused low bits in the last symbol before padding.
  std::string again = mcp::encodeBase64(*decoded);
  size_t compared = padding == 0 ? symbols.size() : symbols.size() - padding - 1;
  FUZZ_CHECK(again.size() == symbols.size() && again.compare(0, compared, symbols, 0, compared) == 0,
             "cursor {} re-encodes as {}", printable(symbols), printable(again));
  return {};
}

}  // namespace fuzz
