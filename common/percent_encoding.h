// Percent-encoding of URI parts (RFC 3986 section 2.1), upper-case hex, shared by the registry's
// URLs and the server's own resource URIs.
#pragma once

#include <string>
#include <string_view>

namespace percent {

// ALPHA, DIGIT, "-", ".", "_", "~" (RFC 3986 section 2.3).
bool isUnreserved(unsigned char c);

// `text` with every byte but the unreserved ones and those in `alsoKept` written as %XX.
std::string escapeKeeping(std::string_view text, std::string_view alsoKept);

// The value of a hex digit of either case; -1 for any other byte.
int hexValue(char c);

}  // namespace percent
