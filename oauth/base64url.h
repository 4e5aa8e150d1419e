// Base64url without padding (RFC 7515 section 2), as JWS parts and JWK members are written.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace oauth {

// Fails on padding, white space, any byte outside the URL-safe alphabet, and a last symbol whose
// bits past the final byte are not zero.
Result<std::string> decodeBase64Url(std::string_view text);

}  // namespace oauth
