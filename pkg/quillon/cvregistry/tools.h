#pragma once

#include "log/logger.h"
#include "mcp/server.h"

namespace cvregistry {

class RegistryClient;

// Registers the four registry tools, in their fixed order.
void InitTools(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger);

}  // namespace cvregistry
