#pragma once

#include "log/logger.h"
#include "mcp/server.h"

namespace cvregistry {

class RegistryClient;

// Registers the provider details resource template.
void RegisterResourceTemplates(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger);

}  // namespace cvregistry
