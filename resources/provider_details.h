// The provider details resource template: one provider version's overview markdown by URI.
#pragma once

#include <string>

#include "common/result.h"
#include "log/logger.h"
#include "mcp/catalogue.h"
#include "mcp/server.h"
#include "registry/provider_resolution.h"
#include "registry/registry_api.h"

namespace resources {

// Registers the provider details resource template. `api` and `logger` must outlive the server.
void registerResourceTemplates(mcp::ProtocolServer& server, const registry::RegistryApi& api,
                               logging::Logger& logger);

// The template (uriTemplate and name as given) and its read handler, which answers with the
// overview markdown of the provider version that the URI's variables name.
mcp::TemplateEntry providerResourceTemplate(const registry::RegistryApi& api, std::string uriTemplate,
                                            std::string name, logging::Logger& logger);

// The overview markdown of one provider version, where a version that is empty, "latest" or not an
// exact version number stands for the latest one.
Async<Result<std::string>> providerDetails(const calls::Call& call, const registry::RegistryApi& api,
                                           registry::ProviderCoordinates provider, logging::Logger& logger);

}  // namespace resources
