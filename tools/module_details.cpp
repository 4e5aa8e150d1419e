#include "tools/module_details.h"

#include <fmt/format.h>

#include "log/logged_error.h"
#include "mcp/tool_binding.h"
#include "render/module_text.h"
#include "tools/read_hints.h"

namespace tools {

namespace {

constexpr std::string_view kDescription =
    "Fetches up-to-date documentation on how to use a Corvane module. You must call 'searchModules' first to "
    "obtain the exact valid and compatible moduleID required to use this tool.";
constexpr std::string_view kModuleIDDescription =
    "Exact valid and compatible moduleID retrieved from searchModules (e.g., "
    "'squareops/corvane-kubernetes-mongodb/mongodb/2.1.1', 'GoogleCloudPlatform/vertex-ai/google/0.2.0')";
constexpr std::string_view kModuleIDRequired =
    "moduleID is required and must be a valid string. It represents the ID of the module to retrieve "
    "detailed information about";

}  // namespace

Async<Result<std::string>> moduleDetails(const calls::Call& call, const ModuleDetailsArgs& args,
                                         const registry::RegistryApi& api, logging::Logger& logger) {
  registry::RegistryRead<registry::CorvaneModuleVersionDetails> details =
      co_await api.getModuleDetails(call, args.moduleID, 0);
  // The registry's reason stays out of the text on purpose: the ID alone tells the model what to fix.
  if (!details)
    co_return logging::logAndReturnError(&logger, call,
                                         fmt::format("no module(s) found for {},", args.moduleID));
  if (!*details)
    co_return logging::logAndReturnError(&logger, call, "unmarshalling module details", details->error());
  std::string text;
  render::renderModuleDetails(text, **details);
  co_return text;
}

mcp::ToolEntry moduleDetailsTool(const registry::RegistryApi& api, logging::Logger& logger) {
  using Args = ModuleDetailsArgs;
  return mcp::bindTool<Args>(
      {.name = "moduleDetails",
       .description = kDescription,
       .annotations = kRegistryReadHints,
       .parameters = {mcp::stringParameter("moduleID", &Args::moduleID,
                                           {.description = kModuleIDDescription,
                                            .required = true,
                                            .check = {.fails = mcp::ArgumentCheck::When::AbsentOrEmpty,
                                                      .error = kModuleIDRequired,
                                                      .logged = true}})}},
      [&api, &logger](const calls::Call& call, const Args& args) {
        return moduleDetails(call, args, api, logger);
      },
      logger);
}

}  // namespace tools
