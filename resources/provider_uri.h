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

// The 2026-07-28 era's readable links: one provider document by its ID, one module version by its
// ID (namespace/name/provider/version).
inline constexpr std::string_view kProviderDocUriTemplate = "registry://provider-docs/{providerDocID}";
inline constexpr std::string_view kModuleVersionUriTemplate =
    "registry://modules/{namespace}/{name}/{provider}/{version}";

// Those URIs of one document or module version, each value escaped so the template reads it back.
std::string providerDocUri(std::string_view providerDocID);
// A module ID with fewer than four parts leaves the missing ones empty.
std::string moduleVersionUri(std::string_view moduleID);

}  // namespace resources
