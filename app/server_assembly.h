// The assembled server: the MCP server object with every tool, resource and template registered
// against one registry client. Shared by the program, the tests, the fuzz targets and the benchmarks.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "cache/cache_setting.h"
#include "common/result.h"
#include "log/logger.h"
#include "mcp/server.h"
#include "registry/registry_api.h"
#include "registry/registry_client.h"

namespace app {

// The MCP server named "corvane-mcp-server" with its capabilities; `extra` options apply after them.
std::unique_ptr<mcp::ProtocolServer> NewServer(std::string_view version,
                                               std::vector<mcp::ServerOption> extra = {});

// Registers the tools, then the list resources, then the template, all using `api`.
void registryInit(mcp::ProtocolServer& server, const registry::RegistryApi& api, logging::Logger& logger);

// A server with its own registry client (base address from the environment), ready to serve.
// Thread contract: after assembly both are only read, from any thread.
struct AssembledServer {
  std::unique_ptr<registry::RegistryClient> client;
  std::unique_ptr<mcp::ProtocolServer> server;
};
// Fails when CORVANE_REGISTRY_URL is not a base address (registry::checkRegistryUrl). The registry
// client keeps the answers `cacheSetting` asks for.
Result<AssembledServer> assembleServer(logging::Logger& logger, const cache::CacheSetting& cacheSetting = {});

}  // namespace app
