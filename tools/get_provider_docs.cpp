/*
 * Fetches one registry document by its ID and answers with its markdown. The entry from
 * getProviderDocsTool ties the tool's argument to GetProviderDocsArgs and calls the
 * getProviderDocs coroutine, which awaits the registry, logs and returns a failure, or builds the
 * result. Modern calls also get the document as structured JSON.
 */
#include "tools/get_provider_docs.h"

#include <fmt/format.h>

#include <utility>

#include "log/logged_error.h"
#include "mcp/tool_binding.h"
#include "render/structured_content.h"
#include "tools/read_hints.h"

namespace tools {

namespace {

constexpr std::string_view kDescription =
    "Fetches up-to-date documentation for a specific service from a Corvane provider. You must call "
    "'resolveProviderDocID' first to obtain the exact cvprovider-compatible providerDocID required to "
    "use this tool.";
constexpr std::string_view kProviderDocIDRequired = "providerDocID is required and must be a string";
// All nine properties are required, so this schema and render::providerDocJson must change
// together.
constexpr std::string_view kOutputSchema =
    R"({"type":"object","properties":{)"
    R"("providerDocID":{"type":"string"},"title":{"type":"string"},"category":{"type":"string"},)"
    R"("subcategory":{"type":"string"},"slug":{"type":"string"},"path":{"type":"string"},)"
    R"("language":{"type":"string"},"truncated":{"type":"boolean"},)"
    R"("content":{"type":"string","description":"the document's markdown, as the text item holds it"}},)"
    R"("required":["providerDocID","title","category","subcategory","slug","path","language","truncated","content"]})";
constexpr std::string_view kProviderDocIDDescription =
    "Exact cvprovider-compatible providerDocID, (e.g., '8894603', '8906901') retrieved from "
    "'resolveProviderDocID'";

}  // namespace

// The coroutine keeps its parameters as references, so `call`, `args`, `api` and `logger` must
// live until it finishes, not just until it first suspends.
Async<Result<mcp::ToolResult>> getProviderDocs(const calls::Call& call, const GetProviderDocsArgs& args,
                                               const registry::RegistryApi& api, logging::Logger& logger) {
  registry::RegistryRead<registry::ProviderResourceDetails> details =
      co_await api.getProviderDoc(call, args.providerDocID);
  // Failure comes in two layers: the outer one is the fetch itself, the inner one, tested next, is
  // a reply that could not be decoded.
  if (!details) {
    co_return logging::logAndReturnError(
        &logger, call,
        fmt::format("Error fetching provider-docs/{}, please make sure providerDocID is valid "
                    "and the resolveProviderDocID tool has run prior",
                    args.providerDocID),
        details.error());
  }
  if (!*details) {
    co_return logging::logAndReturnError(
        &logger, call, fmt::format("error unmarshalling provider-docs/{}", args.providerDocID),
        details->error());
  }
  registry::ProviderResourceData& doc = (*details)->data;
  // Rendered before the next line moves the content out of `doc`; in the other order the JSON
  // would be built from a moved-from string.
  std::string structured = call.modern() ? render::providerDocJson(doc) : std::string();
  mcp::ToolResult result = mcp::textResult(std::move(doc.attributes.content));
  result.structuredContent = std::move(structured);
  co_return result;
}

mcp::ToolEntry getProviderDocsTool(const registry::RegistryApi& api, logging::Logger& logger) {
  using Args = GetProviderDocsArgs;
  return mcp::bindTool<Args>(
      {.name = "getProviderDocs",
       .title = "Fetch provider document",
       .description = kDescription,
       .annotations = kRegistryReadHints,
       .parameters = {mcp::stringParameter(
           "providerDocID", &Args::providerDocID,
           {.description = kProviderDocIDDescription,
            .required = true,
            .check = {.fails = mcp::ArgumentCheck::When::AbsentOrEmpty, .error = kProviderDocIDRequired}})},
       .outputSchema = kOutputSchema},
      [&api, &logger](const calls::Call& call, const Args& args) {
        // The lambda is no coroutine itself: it hands on references to the original `api` and
        // `logger`, so the running call does not depend on the lambda's captures.
        return getProviderDocs(call, args, api, logger);
      },
      logger);
}

}  // namespace tools
