// The registry's base address as CORVANE_REGISTRY_URL gives it, checked before anything is served.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace registry {

inline constexpr char kRegistryUrlVariable[] = "CORVANE_REGISTRY_URL";

// `value` if it is http:// or https://, then [user[:password]@]host[:port] and nothing more but
// trailing slashes (dropped); host is a name or a bracketed IPv6 literal, port 1 to 65535. Otherwise
// an error naming the variable and showing the value with its password as ***.
Result<std::string> checkRegistryUrl(std::string_view value);

}  // namespace registry
