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
  standard.append((4 - text.size() % 4) % 4, '=');
  return mcp::decodeBase64(standard);
}

}  // namespace oauth
