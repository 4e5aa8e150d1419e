// moduleDetails: one module version's inputs, outputs, provider dependencies and examples.
#pragma once

#include <string>

#include "common/result.h"
#include "log/logger.h"
#include "mcp/catalogue.h"
#include "registry/registry_api.h"

namespace tools {

struct ModuleDetailsArgs {
  std::string moduleID;
};

// The module version's markdown, and in the 2026-07-28 era its facts as structured content.
Async<Result<mcp::ToolResult>> moduleDetails(const calls::Call& call, const ModuleDetailsArgs& args,
                                             const registry::RegistryApi& api, logging::Logger& logger);

mcp::ToolEntry moduleDetailsTool(const registry::RegistryApi& api, logging::Logger& logger);

}  // namespace tools
