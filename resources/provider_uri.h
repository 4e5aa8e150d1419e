// Provider resource URIs: registry://providers/NAMESPACE/name/NAME/version/VERSION.
#pragma once

#include <string>
#include <string_view>

#include "registry/provider_resolution.h"

namespace resources {

// Begins every provider resource URI.
inline constexpr std::string_view kProviderURIBase = "registry://providers";

// Pieces 0, 2 and 4 of registry://providers/NAMESPACE/name/NAME/version/VERSION, with their %XX
// escapes decoded (a URI's escapes stand for the bytes they encode; the request paths encode
// them again); a missing piece is empty.
registry::ProviderCoordinates extractProviderNameAndVersion(std::string_view uri);

// The URI of one provider version, its pieces as they are.
std::string providerVersionUri(std::string_view namespace_, std::string_view name, std::string_view version);

}  // namespace resources
