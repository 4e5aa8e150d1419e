/*
 * Registers the registry tools with the server, placing each tool that finds IDs ahead of the one
 * that takes them.
 */
#include "pkg/quillon/cvregistry/tools.h"

#include "pkg/quillon/cvregistry/handlers.h"

namespace cvregistry {

void InitTools(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger) {
  server.registerTool(ResolveProviderDocID(client, logger));
  server.registerTool(GetProviderDocs(client, logger));
  server.registerTool(SearchModules(client, logger));
  server.registerTool(ModuleDetails(client, logger));
}

}  // namespace cvregistry
