/*
 * Looks up one module version by its ID and answers with its details as markdown. The entry from
 * moduleDetailsTool describes the tool, ties its argument to ModuleDetailsArgs and calls the
 * moduleDetails coroutine. That awaits the registry, returns a logged error when the fetch or the
 * decoding fails, and otherwise renders the text, adding structured JSON from the same decoded
 * details for modern calls.
 */
#include "tools/module_details.h"

#include <fmt/format.h>

#include "log/logged_error.h"
#include "mcp/tool_binding.h"
#include "render/module_text.h"
#include "render/structured_content.h"
#include "tools/read_hints.h"

namespace tools {

namespace {

constexpr std::string_view kDescription =
    "Fetches up-to-date documentation on how to use a Corvane module. You must call 'searchModules' first to "
    "obtain the exact valid and compatible moduleID required to use this tool.";
constexpr std::string_view kModuleIDDescription =
    "Exact valid and compatible moduleID retrieved from searchModules (e.g., "
    "'squareops/corvane-kubernetes-mongodb/mongodb/2.1.1', 'GoogleCloudPlatform/vertex-ai/google/0.2.0')";
// Nothing is optional at any level, so render::moduleDetailsJson has to write every property: a
// module without outputs still needs an "outputs" array, and an input without a default needs
// "default" set to null.
constexpr std::string_view kOutputSchema =
    R"({"type":"object","properties":{)"
    R"("moduleID":{"type":"string"},"namespace":{"type":"string"},"name":{"type":"string"},)"
    R"("provider":{"type":"string"},"version":{"type":"string"},"description":{"type":"string"},)"
    R"("source":{"type":"string"},)"
    R"("inputs":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"},)"
    R"("type":{"type":"string"},"description":{"type":"string"},)"
    R"("default":{"description":"the registry's JSON value; null when there is none"},)"
    R"("required":{"type":"boolean"}},"required":["name","type","description","default","required"]}},)"
    R"("outputs":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"},)"
    R"("description":{"type":"string"}},"required":["name","description"]}},)"
    R"("providerDependencies":{"type":"array","items":{"type":"object","properties":{)"
    R"("name":{"type":"string"},"namespace":{"type":"string"},"source":{"type":"string"},)"
    R"("version":{"type":"string"}},"required":["name","namespace","source","version"]}},)"
    R"("examples":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"},)"
    R"("readme":{"type":"string"}},"required":["name","readme"]}}},)"
    R"("required":["moduleID","namespace","name","provider","version","description","source","inputs",)"
    R"("outputs","providerDependencies","examples"]})";
constexpr std::string_view kModuleIDRequired =
    "moduleID is required and must be a valid string. It represents the ID of the module to retrieve "
    "detailed information about";

}  // namespace

// A coroutine over reference parameters: the caller must keep `call` and `args` alive until the
// result is ready, and `api` and `logger` as well.
Async<Result<mcp::ToolResult>> moduleDetails(const calls::Call& call, const ModuleDetailsArgs& args,
                                             const registry::RegistryApi& api, logging::Logger& logger) {
  registry::RegistryRead<registry::CorvaneModuleVersionDetails> details =
      co_await api.getModuleDetails(call, args.moduleID, 0);
  // The registry's reason stays out of the text on purpose: the ID alone tells the model what to fix.
  if (!details)
    co_return logging::logAndReturnError(&logger, call,
                                         fmt::format("no module(s) found for {},", args.moduleID));
  // The fetch worked but its body could not be decoded. Unlike the failed fetch above, this passes
  // the underlying error on, since the ID is not what went wrong.
  if (!*details)
    co_return logging::logAndReturnError(&logger, call, "unmarshalling module details", details->error());
  // The renderer fills this buffer, which is then moved into the result, so long markdown is not
  // copied here.
  std::string text;
  render::renderModuleDetails(text, **details);
  mcp::ToolResult result = mcp::textResult(std::move(text));
  // Nothing was moved out of `details` for the text, so the JSON can be rendered after it, unlike
  // in getProviderDocs. For other calls structuredContent stays as textResult left it.
  if (call.modern()) result.structuredContent = render::moduleDetailsJson(**details);
  co_return result;
}

mcp::ToolEntry moduleDetailsTool(const registry::RegistryApi& api, logging::Logger& logger) {
  using Args = ModuleDetailsArgs;
  // An absent or empty moduleID fails the check with kModuleIDRequired. The check is marked as
  // logged, which the one for getProviderDocs is not.
  return mcp::bindTool<Args>(
      {.name = "moduleDetails",
       .title = "Module version details",
       .description = kDescription,
       .annotations = kRegistryReadHints,
       .parameters = {mcp::stringParameter("moduleID", &Args::moduleID,
                                           {.description = kModuleIDDescription,
                                            .required = true,
                                            .check = {.fails = mcp::ArgumentCheck::When::AbsentOrEmpty,
                                                      .error = kModuleIDRequired,
                                                      .logged = true}})},
       .outputSchema = kOutputSchema},
      [&api, &logger](const calls::Call& call, const Args& args) {
        // Captured by reference, `api` and `logger` must outlive the returned entry and the calls
        // made through it.
        return moduleDetails(call, args, api, logger);
      },
      logger);
}

}  // namespace tools
