// resolveProviderDocID: lists the documents of a provider version that match a service slug and a
// document category (v1 index, or the v2 listing for guides, functions and the overview).
#pragma once

#include <string>

#include "common/result.h"
#include "log/logger.h"
#include "mcp/catalogue.h"
#include "registry/registry_api.h"

namespace tools {

struct ResolveProviderDocIDArgs {
  std::string providerName;
  std::string providerNamespace;
  std::string serviceSlug;
  std::string providerDataType;  // "resources" when not given
  std::string providerVersion;   // the argument's text whatever its type
};

// The listing's text, and in the 2026-07-28 era the documents as structured content and a
// resource_link to each.
Async<Result<mcp::ToolResult>> resolveProviderDocID(const calls::Call& call,
                                                    const ResolveProviderDocIDArgs& args,
                                                    const registry::RegistryApi& api,
                                                    logging::Logger& logger);

mcp::ToolEntry resolveProviderDocIDTool(const registry::RegistryApi& api, logging::Logger& logger);

}  // namespace tools
