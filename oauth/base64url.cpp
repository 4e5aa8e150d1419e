#include "oauth/base64url.h"

#include "mcp/base64.h"

namespace oauth {

Result<std::string> decodeBase64Url(std::string_view text) {
  // Translated to the standard alphabet with its padding, for the one base64 decoder.
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) {
      standard += c;
    } else if (c == '-') {
      standard += '+';
    } else if (c == '_') {
      standard += '/';
    } else {
      return makeError("not base64url");
    }
  }
  if (text.size() % 4 == 1) return makeError("not base64url");
  // The bits of a last symbol past the final byte must be zero, so that every value has one spelling
  // (else two texts of one token would both verify).
  if (const std::size_t rest = text.size() % 4; rest != 0) {
    const char last = standard.back();
    const int value = last >= 'A' && last <= 'Z'   ? last - 'A'
                      : last >= 'a' && last <= 'z' ? last - 'a' + 26
                      : last >= '0' && last <= '9' ? last - '0' + 52
                      : last == '+'                ? 62
                                                   : 63;
    const int unusedBits = rest == 2 ? 4 : 2;
    if ((value & ((1 << unusedBits) - 1)) != 0) return makeError("not base64url");
  }
  standard.append((4 - text.size() % 4) % 4, '=');
  return mcp::decodeBase64(standard);
}

}  // namespace oauth
