// searchModules: the modules matching a free-text query, most downloaded first.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "log/logger.h"
#include "mcp/catalogue.h"
#include "registry/registry_api.h"

namespace tools {

struct SearchModulesArgs {
  std::string moduleQuery;  // "" lists every module
  int32_t currentOffset = 0;
};

// The listing's text, and in the 2026-07-28 era the modules as structured content and a
// resource_link to each.
Async<Result<mcp::ToolResult>> searchModules(const calls::Call& call, const SearchModulesArgs& args,
                                             const registry::RegistryApi& api, logging::Logger& logger);

mcp::ToolEntry searchModulesTool(const registry::RegistryApi& api, logging::Logger& logger);

}  // namespace tools
