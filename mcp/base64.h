// Standard base64 ("+" and "/", "=" padding required), used for list cursors.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace mcp {

// The server sends no cursor (one page holds every item); this is how clients make theirs, for tests and
// fuzzing.
std::string encodeBase64(std::string_view data);

// Fails with "illegal base64 data at input byte N", N counted from 0 the way Go's decoder counts it.
// Line feeds and carriage returns in the input are skipped.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace mcp
