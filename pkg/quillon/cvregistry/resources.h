// The official and partner provider list resources: one overview item per provider of the tier.
#pragma once

#include <string>

#include "log/logger.h"
#include "mcp/catalogue.h"
#include "mcp/server.h"

namespace cvregistry {

class RegistryClient;

// Registers the official and partner provider list resources, in that order.
void RegisterResources(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger);

// The resource (its name doubling as description, "text/markdown") and its read handler for
// one tier ("official" or "partner").
mcp::FixedResourceEntry ProviderResource(RegistryClient& client, std::string uri, std::string name,
                                         std::string tier, logging::Logger& logger);

}  // namespace cvregistry
