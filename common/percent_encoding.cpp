/*
 * Writes URI text with unsafe bytes as %XX and reads single hex digits back.
 */
#include "common/percent_encoding.h"

namespace percent {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A '%' is escaped too unless `alsoKept` holds it, so encoding "%20" again gives "%2520".
std::string escapeKeeping(std::string_view text, std::string_view alsoKept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up index kHex with 8 to 15, never a negative number.
    auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(byte) || alsoKept.find(c) != std::string_view::npos) {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 0x0F]);
    }
  }
  return escaped;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace percent
