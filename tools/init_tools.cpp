#include "tools/init_tools.h"

#include "tools/get_provider_docs.h"
#include "tools/module_details.h"
#include "tools/resolve_provider_doc_id.h"
#include "tools/search_modules.h"

namespace tools {

void initTools(mcp::ProtocolServer& server, const registry::RegistryApi& api, logging::Logger& logger) {
  server.registerTool(resolveProviderDocIDTool(api, logger));
  server.registerTool(getProviderDocsTool(api, logger));
  server.registerTool(searchModulesTool(api, logger));
  server.registerTool(moduleDetailsTool(api, logger));
}

}  // namespace tools
