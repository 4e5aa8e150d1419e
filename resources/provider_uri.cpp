#include "resources/provider_uri.h"

#include <fmt/format.h>

#include <vector>

#include "mcp/uri_template.h"
#include "registry/url_parts.h"

namespace resources {

registry::ProviderCoordinates extractProviderNameAndVersion(std::string_view uri) {
  const std::string prefix = fmt::format("{}/", kProviderURIBase);
  if (uri.starts_with(prefix)) uri.remove_prefix(prefix.size());
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t slash = uri.find('/', start);
    pieces.push_back(
        uri.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto piece = [&](size_t i) {
    return i < pieces.size() ? registry::decodePercentEscapes(pieces[i]) : std::string();
  };
  return registry::ProviderCoordinates{.namespace_ = piece(0), .name = piece(2), .version = piece(4)};
}

std::string providerVersionUri(std::string_view namespace_, std::string_view name, std::string_view version) {
  return fmt::format("{}/{}/name/{}/version/{}", kProviderURIBase, namespace_, name, version);
}

std::string providerDocUri(std::string_view providerDocID) {
  return fmt::format("registry://provider-docs/{}", mcp::expandSimpleValue(providerDocID));
}

std::string moduleVersionUri(std::string_view moduleID) {
  std::string uri = "registry://modules";
  // Four parts; a fifth "/" and what follows stay inside the version, as the registry path keeps them.
  for (int part = 0; part < 4; ++part) {
    size_t slash = part < 3 ? moduleID.find('/') : std::string_view::npos;
    uri.append("/").append(mcp::expandSimpleValue(moduleID.substr(0, slash)));
    moduleID = slash == std::string_view::npos ? std::string_view() : moduleID.substr(slash + 1);
  }
  return uri;
}

}  // namespace resources
