/*
 * Prepares a server for the registry tools: it sets the instructions that tell a model how to
 * combine them, then registers the entries, which all share one registry API and one logger.
 */
#include "tools/init_tools.h"

#include <fmt/format.h>

#include "registry/provider_resolution.h"
#include "tools/get_provider_docs.h"
#include "tools/module_details.h"
#include "tools/resolve_provider_doc_id.h"
#include "tools/search_modules.h"

namespace tools {

namespace {

// The order of work the tools expect, for the model; {} is the fallback namespace.
constexpr std::string_view kInstructions =
    "Every tool reads the public Corvane Registry. Provider documentation takes two calls: "
    "resolveProviderDocID lists the documents of a provider version with their providerDocID, then "
    "getProviderDocs fetches one document by that ID; never guess an ID. resolveProviderDocID looks the "
    "provider up in the namespace given, and in the \"{}\" namespace when none is given or that one does "
    "not hold the provider. Modules take two calls too: searchModules lists matching modules with their "
    "moduleID (namespace/name/provider/version), then moduleDetails gives one module version's inputs, "
    "outputs, provider dependencies and examples by that ID.";

}  // namespace

void initTools(mcp::ProtocolServer& server, const registry::RegistryApi& api, logging::Logger& logger) {
  // Fills the {} from the constant, so the text follows when the fallback namespace changes. A
  // literal brace added to kInstructions would have to be doubled for fmt.
  server.setDiscoverInstructions(fmt::format(kInstructions, registry::kFallbackNamespace));
  // The lookup tool of each pair goes before the tool that needs its ID, as in the instructions.
  server.registerTool(resolveProviderDocIDTool(api, logger));
  server.registerTool(getProviderDocsTool(api, logger));
  server.registerTool(searchModulesTool(api, logger));
  server.registerTool(moduleDetailsTool(api, logger));
}

}  // namespace tools
