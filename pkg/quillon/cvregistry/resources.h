#pragma once

#include "log/logger.h"
#include "mcp/server.h"

namespace cvregistry {

class RegistryClient;

// Registers the official and partner provider list resources.
void RegisterResources(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger);

}  // namespace cvregistry
