// getProviderDocs: one document's markdown by its registry ID.
#pragma once

#include <string>

#include "common/result.h"
#include "log/logger.h"
#include "mcp/catalogue.h"
#include "registry/registry_api.h"

namespace tools {

struct GetProviderDocsArgs {
  std::string providerDocID;
};

// The document's markdown, and in the 2026-07-28 era its facts as structured content.
Async<Result<mcp::ToolResult>> getProviderDocs(const calls::Call& call, const GetProviderDocsArgs& args,
                                               const registry::RegistryApi& api, logging::Logger& logger);

mcp::ToolEntry getProviderDocsTool(const registry::RegistryApi& api, logging::Logger& logger);

}  // namespace tools
