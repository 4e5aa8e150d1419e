/*
 * Turns bytes into padded base64 text and back. Encoding packs three bytes into a 24-bit number
 * and cuts it into four 6-bit indexes into the alphabet; decoding reverses this through a table
 * built from the same alphabet at compile time. The decoder stops at the first fault and returns
 * only its position, with no partial output.
 */
#include "mcp/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace mcp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPadding = '=';
constexpr uint8_t kInvalid = 0xff;

// Entries start as kInvalid because 0 is a real value, that of 'A'; symbol values end at 63, so
// 0xff cannot collide.
constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& entry : map) entry = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    map[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return map;
}

constexpr std::array<uint8_t, 256> kDecodeMap = makeDecodeMap();

Error corruptInput(size_t position) {
  return makeError(fmt::format("illegal base64 data at input byte {}", position));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string encodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended over the other
    // bits.
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    out += kAlphabet[v >> 6 & 0x3f];
    out += kAlphabet[v & 0x3f];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One left-over byte gives two symbols and "==", two give three and "="; absent bits are zero,
  // so "A" becomes "QQ==".
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  out += kAlphabet[v >> 18 & 0x3f];
  out += kAlphabet[v >> 12 & 0x3f];
  out += rest == 2 ? kAlphabet[v >> 6 & 0x3f] : kPadding;
  out += kPadding;
  return out;
}

// Decodes quantum by quantum with Go's rules, so the reported positions agree with Go's decoder.
Result<std::string> decodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    std::array<uint8_t, 4> quantum{};
    size_t length = 4;
    bool finished = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // Input ended inside a quantum: for "QUI" both si and j are 3, so position 0 is reported.
        return corruptInput(si - j);
      }
      char in = src[si++];
      uint8_t decoded = kDecodeMap[static_cast<uint8_t>(in)];
      if (decoded != kInvalid) {
        quantum[j] = decoded;
        continue;
      }
      if (isNewline(in)) {
        // Cancels the loop's increment; at j = 0 the unsigned value wraps around and comes back to
        // 0.
        --j;
        continue;
      }
      if (in != kPadding) return corruptInput(si - 1);
      // Padding: only after two or three symbols, and then it ends the input.
      if (j < 2) return corruptInput(si - 1);
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corruptInput(src.size());
        // "QQ=A" reports 2, the first padding byte, not 3.
        if (src[si] != kPadding) return corruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return corruptInput(si);
      // Two symbols yield one byte below, three yield two.
      length = j;
      finished = true;
      break;
    }
    uint32_t v =
        uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 | uint32_t{quantum[2]} << 6 | quantum[3];
    out += static_cast<char>(v >> 16 & 0xff);
    if (length >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (length == 4) out += static_cast<char>(v & 0xff);
    if (finished) return out;
  }
}

}  // namespace mcp
