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

Async<Result<std::string>> searchModules(const calls::Call& call, const SearchModulesArgs& args,
                                         const registry::RegistryApi& api, logging::Logger& logger);

mcp::ToolEntry searchModulesTool(const registry::RegistryApi& api, logging::Logger& logger);

}  // namespace tools
