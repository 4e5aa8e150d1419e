/*
 * Answers a free-text module query with a ranked listing whose IDs feed the moduleDetails tool.
 * searchModules makes one registry read at the given offset, rejects a failed, undecodable or
 * empty answer, and ranks what is left. The text, the structured content and the links are then
 * all built from that same ranked list, so their order starts from one source. Ranking covers just
 * the modules this one read returned, not the results at other offsets.
 */
#include "tools/search_modules.h"

#include <fmt/format.h>

#include "log/logged_error.h"
#include "mcp/tool_binding.h"
#include "render/module_text.h"
#include "render/structured_content.h"
#include "resources/readable_links.h"
#include "tools/read_hints.h"

namespace tools {

namespace {

constexpr std::string_view kDescription =
    "Resolves a Corvane module name to obtain a compatible moduleID for the moduleDetails tool and returns "
    "a list of matching Corvane modules. You MUST call this function before 'moduleDetails' to obtain a "
    "valid and compatible moduleID. When selecting the best match, consider: - Name similarity to the query "
    "- Description relevance - Verification status (verified) - Download counts (popularity) Return the "
    "selected moduleID and explain your choice. If there are multiple good matches, mention this but proceed "
    "with the most relevant one. If no modules were found, reattempt the search with a new moduleName query.";
constexpr std::string_view kModuleQueryDescription = "The query to search for Corvane modules.";
constexpr std::string_view kCurrentOffsetDescription = "Current offset for pagination";
// Has to agree with what render::moduleSearchJson builds, since this schema is what the tool
// announces for its structured content.
constexpr std::string_view kOutputSchema =
    R"({"type":"object","properties":{"query":{"type":"string"},)"
    R"("modules":{"type":"array","description":"most downloaded first","items":{"type":"object","properties":{)"
    R"("moduleID":{"type":"string","description":"namespace/name/provider/version, for moduleDetails"},)"
    R"("namespace":{"type":"string"},"name":{"type":"string"},"provider":{"type":"string"},)"
    R"("version":{"type":"string"},"description":{"type":"string"},"downloads":{"type":"number"},)"
    R"("verified":{"type":"boolean"},"published":{"type":"string","description":"as the text shows it"}},)"
    R"("required":["moduleID","namespace","name","provider","version","description","downloads",)"
    R"("verified","published"]}}},"required":["query","modules"]})";
constexpr std::string_view kModuleQueryMissing = "error finding the module name;";

}  // namespace

Async<Result<mcp::ToolResult>> searchModules(const calls::Call& call, const SearchModulesArgs& args,
                                             const registry::RegistryApi& api, logging::Logger& logger) {
  const std::string& query = args.moduleQuery;
  registry::RegistryRead<json::Parsed<registry::CorvaneModules>> modules =
      co_await api.searchModules(call, query, args.currentOffset);
  // This is the outer failure, where the read itself did not succeed; the decoding result inside
  // is tested separately below.
  if (!modules) {
    co_return logging::logAndReturnError(
        &logger, call, fmt::format("no module(s) found for moduleName: {}", query), modules.error());
  }
  // An answer without modules fails as an undecodable one does.
  const Result<json::Parsed<registry::CorvaneModules>>& decoded = *modules;
  // Shared by the two failures that follow, which differ only in their cause. For the query
  // "network" an answer with zero modules gives the context "unmarshalling modules for moduleName:
  // network" and the cause "no modules found for query: network".
  const std::string context = fmt::format("unmarshalling modules for moduleName: {}", query);
  if (!decoded) co_return logging::logAndReturnError(&logger, call, context, decoded.error());
  if ((*decoded)->modules.empty()) {
    co_return logging::logAndReturnError(&logger, call, context,
                                         makeError(fmt::format("no modules found for query: {}", query)));
  }
  // Holds pointers to registry::CorvaneModule, not copies, so the decoded answer in modules must
  // stay alive and unchanged until the links are built.
  const std::vector<const registry::CorvaneModule*> ranked = render::rankModules((*decoded)->modules);
  std::string text;
  // The same localZoneName goes to the text and to the JSON below, because the schema promises
  // "published" as the text shows it.
  render::renderRankedModuleSearch(text, ranked, query, render::localZoneName);
  mcp::ToolResult result = mcp::textResult(std::move(text));
  if (call.modern()) {
    result.structuredContent = render::moduleSearchJson(query, ranked, render::localZoneName);
    for (const registry::CorvaneModule* module : ranked)
      result.links.push_back(resources::moduleLink(*module));
  }
  co_return result;
}

// The handler captures api and logger by reference, so both must outlive the returned entry. The
// default of 0 for currentOffset repeats the initialiser in SearchModulesArgs; change the two
// together.
mcp::ToolEntry searchModulesTool(const registry::RegistryApi& api, logging::Logger& logger) {
  using Args = SearchModulesArgs;
  return mcp::bindTool<Args>(
      {.name = "searchModules",
       .title = "Search modules",
       .description = kDescription,
       .annotations = kRegistryReadHints,
       .parameters = {mcp::stringParameter("moduleQuery", &Args::moduleQuery,
                                           {.description = kModuleQueryDescription,
                                            .required = true,
                                            // An empty query is a query: it lists every module.
                                            .check = {.fails = mcp::ArgumentCheck::When::Absent,
                                                      .error = kModuleQueryMissing,
                                                      .logged = true}}),
                      mcp::offsetParameter(
                          "currentOffset", &Args::currentOffset,
                          {.description = kCurrentOffsetDescription, .defaultNumber = 0, .minimum = 0})},
       .outputSchema = kOutputSchema},
      [&api, &logger](const calls::Call& call, const Args& args) {
        return searchModules(call, args, api, logger);
      },
      logger);
}

}  // namespace tools
