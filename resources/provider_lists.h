// The official and partner provider list resources: one overview item per provider of the tier.
#pragma once

#include <string>

#include "log/logger.h"
#include "mcp/catalogue.h"
#include "mcp/server.h"
#include "registry/registry_api.h"

namespace resources {

// Registers the official and partner provider list resources, in that order. `api` and `logger`
// must outlive the server.
void registerResources(mcp::ProtocolServer& server, const registry::RegistryApi& api,
                       logging::Logger& logger);

// The resource (its name doubling as description, "text/markdown") and its read handler for
// one tier ("official" or "partner").
mcp::FixedResourceEntry providerResource(const registry::RegistryApi& api, std::string uri, std::string name,
                                         std::string tier, logging::Logger& logger);

}  // namespace resources
