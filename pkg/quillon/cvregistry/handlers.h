// The four tool factories: each returns its tool definition and handler, bound to the shared
// registry client and logger.
#pragma once

#include "log/logger.h"
#include "mcp/catalogue.h"

namespace cvregistry {

class RegistryClient;

// ---- Provider documentation tools

// resolveProviderDocID: lists the documents of a provider version that match a service slug and a
// document category (v1 index, or the v2 listing for guides, functions and the overview).
mcp::ToolEntry ResolveProviderDocID(RegistryClient& client, logging::Logger& logger);

// getProviderDocs: one document's markdown by its registry ID.
mcp::ToolEntry GetProviderDocs(RegistryClient& client, logging::Logger& logger);

// ---- Module tools

// searchModules: the modules matching a free-text query, most downloaded first.
mcp::ToolEntry SearchModules(RegistryClient& client, logging::Logger& logger);

// moduleDetails: one module version's inputs, outputs, provider dependencies and examples.
mcp::ToolEntry ModuleDetails(RegistryClient& client, logging::Logger& logger);

}  // namespace cvregistry
