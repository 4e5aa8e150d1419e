// SHA-256 through OpenSSL, for names that must not carry what they name (remembered tokens, cache
// keys). Thread contract: none needed, it keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hashing {

// The 32 bytes of the digest of `bytes`; nothing when OpenSSL fails.
std::optional<std::string> sha256(std::string_view bytes);

}  // namespace hashing
