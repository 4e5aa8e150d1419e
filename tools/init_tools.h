#pragma once

#include "log/logger.h"
#include "mcp/server.h"
#include "registry/registry_api.h"

namespace tools {

// Registers the four registry tools, in their fixed order: resolveProviderDocID, getProviderDocs,
// searchModules, moduleDetails. `api` and `logger` must outlive the server.
void initTools(mcp::ProtocolServer& server, const registry::RegistryApi& api, logging::Logger& logger);

}  // namespace tools
