/*
 * Lists the documents of one provider version so that a caller can pick an ID. The handler
 * resolves the provider, checks the slug, then lets the document category choose a route: one
 * reads the whole index and filters it by slug, the other looks up a version ID and reads one
 * category or the overview by it. Both routes work on the resolved coordinates, not the raw
 * arguments, and finish in listingResult. Errors of the version ID route get an outer message from
 * the handler; those of the index route are returned as they are.
 */
#include "tools/resolve_provider_doc_id.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "log/logged_error.h"
#include "mcp/tool_binding.h"
#include "registry/provider_resolution.h"
#include "render/provider_docs.h"
#include "render/structured_content.h"
#include "resources/readable_links.h"
#include "tools/read_hints.h"

namespace tools {

namespace {

constexpr std::string_view kDescription =
    "This tool retrieves a list of potential documents based on the serviceSlug and providerDataType "
    "provided. You MUST call this function before 'getProviderDocs' to obtain a valid "
    "cvprovider-compatible providerDocID. \n\t\t\tUse the most relevant single word as the search query "
    "for serviceSlug, if unsure about the serviceSlug, use the providerName for its value.\n\t\t\tWhen "
    "selecting the best match, consider: - Title similarity to the query - Category relevance Return the "
    "selected providerDocID and explain your choice.  \n\t\t\tIf there are multiple good matches, mention "
    "this but proceed with the most relevant one.";
constexpr std::string_view kProviderNameDescription =
    "The name of the Corvane provider to perform the read or deployment operation";
constexpr std::string_view kProviderNamespaceDescription =
    "The publisher of the Corvane provider, typically the name of the company, or their GitHub "
    "organization name that created the provider";
constexpr std::string_view kServiceSlugDescription =
    "The slug of the service you want to deploy or read using the Corvane provider, prefer using a "
    "single word, use underscores for multiple words and if unsure about the serviceSlug, use the "
    "providerName for its value";
// The five quoted values are those of enumValues in resolveProviderDocIDTool, so a category added
// or renamed there has to change here too.
constexpr std::string_view kProviderDataTypeDescription =
    "The type of the document to retrieve, for general information use 'guides', for deploying "
    "resources use 'resources', for reading pre-deployed resources use 'data-sources', for functions "
    "use 'functions', and for overview of the provider use 'overview'";
constexpr std::string_view kProviderVersionDescription =
    "The version of the Corvane provider to retrieve in the format 'x.y.z', or 'latest' to get the "
    "latest version";
constexpr std::string_view kServiceSlugRequired = "serviceSlug is required and must be a string";
// Starts in lower case because the messages in this file put it after a comma, as the tail of a
// longer sentence.
constexpr std::string_view kProviderGuidance =
    "please check the provider name, provider namespace or the provider version you're looking for, "
    "perhaps the provider is published under a different namespace or company name";

// Adjacent raw literals join into one JSON text, so a comma or brace lost at a line's end breaks
// the whole schema. The shape has to agree with what render::providerDocListJson builds.
// "overview" is not required because only the overview category passes that text.
constexpr std::string_view kOutputSchema =
    R"({"type":"object","properties":{)"
    R"("provider":{"type":"object","description":"the provider version listed, after the namespace fallback",)"
    R"("properties":{"namespace":{"type":"string"},"name":{"type":"string"},"version":{"type":"string"}},)"
    R"("required":["namespace","name","version"]},)"
    R"("category":{"type":"string"},)"
    R"("documents":{"type":"array","items":{"type":"object","properties":{)"
    R"("providerDocID":{"type":"string","description":"for getProviderDocs"},"title":{"type":"string"},)"
    R"("category":{"type":"string"}},"required":["providerDocID","title","category"]}},)"
    R"("overview":{"type":"string","description":"the overview text, for the category overview"}},)"
    R"("required":["provider","category","documents"]})";

using logging::logAndReturnError;

// The listing's text, and in the 2026-07-28 era the same documents (and overview) as structured
// content and a resource_link to each document.
mcp::ToolResult listingResult(const calls::Call& call, std::string text,
                              const registry::ProviderCoordinates& provider, std::string_view dataType,
                              const std::vector<render::ListedDoc>& docs,
                              const std::string* overview = nullptr) {
  // The text is set for both eras; the early return leaves structuredContent and links untouched
  // for a call that is not modern.
  mcp::ToolResult result = mcp::textResult(std::move(text));
  if (!call.modern()) return result;
  const render::ListedProvider listed{provider.namespace_, provider.name, provider.version};
  result.structuredContent = render::providerDocListJson(listed, dataType, docs, overview);
  // Links keep the order of docs. The overview passes an empty vector and so gets none.
  for (const render::ListedDoc& doc : docs) result.links.push_back(resources::providerDocLink(doc, listed));
  return result;
}

// The v1 route: the whole document index of the version, filtered here.
Async<Result<mcp::ToolResult>> listProviderDocsV1(const calls::Call& call, const registry::RegistryApi& api,
                                                  const registry::ProviderCoordinates& provider,
                                                  std::string_view dataType, std::string_view serviceSlug,
                                                  logging::Logger& logger) {
  // Two results are nested here: the outer one fails when the read did, the inner one when the
  // answer could not be decoded. Both have to be tested before (**index)->docs is reached.
  registry::RegistryRead<json::Parsed<registry::ProviderDocs>> index =
      co_await api.getProviderVersionDocs(call, provider.namespace_, provider.name, provider.version);
  if (!index) {
    // The registry's own error is left out on purpose: the text tells the model what to fix.
    co_return logAndReturnError(
        &logger, call,
        fmt::format("Error getting the \"{}\" provider, \n\t\t\t\t\twith version \"{}\" "
                    "in the {} namespace, {}",
                    provider.name, provider.version, provider.namespace_, kProviderGuidance));
  }
  if (!*index) co_return logAndReturnError(&logger, call, "unmarshalling provider docs", index->error());

  std::string text;
  render::appendProviderDocsHeader(text, dataType, provider.namespace_, provider.name, provider.version);
  std::vector<render::ListedDoc> listed;
  // Appends the matches to text and returns their count. The header is already in text by then,
  // but a count of 0 drops the whole string for an error, so a slug that matches nothing never
  // yields a bare header. Documents are collected only for a modern call, as listingResult does
  // not read them otherwise.
  if (render::appendMatchingProviderDocs(text, (**index)->docs, provider.name, dataType, serviceSlug,
                                         call.modern() ? &listed : nullptr) == 0) {
    co_return logAndReturnError(
        &logger, call,
        fmt::format("No documentation found for serviceSlug {}, provide a more "
                    "relevant serviceSlug if unsure, use the providerName for its value",
                    serviceSlug));
  }
  co_return listingResult(call, std::move(text), provider, dataType, listed);
}

// The v2 route: the listing of one document category (all pages, no slug filter), or the overview
// text, each after `heading`.
Async<Result<mcp::ToolResult>> getProviderDocsV2(const calls::Call& call, const registry::RegistryApi& api,
                                                 const registry::ProviderCoordinates& provider,
                                                 std::string_view dataType, std::string heading,
                                                 logging::Logger& logger) {
  // The v2 reads below take this ID in place of namespace, name and version, so it has to be
  // fetched first.
  Result<std::string> versionID =
      co_await api.getProviderVersionID(call, provider.namespace_, provider.name, provider.version);
  if (!versionID)
    co_return logAndReturnError(&logger, call, "getting provider version ID", versionID.error());
  if (dataType == "overview") {
    Result<std::string> overview = co_await api.getProviderOverviewDocs(call, *versionID);
    if (!overview) co_return std::move(overview).error();
    // The overview is one text and not a list, so it follows heading directly, without the header
    // a listing gets. The pointer refers to a local of this coroutine, which is alive throughout
    // the call to listingResult.
    co_return listingResult(call, heading + *overview, provider, dataType, {}, &*overview);
  }

  Result<std::vector<registry::ProviderDocData>> docs =
      co_await api.listProviderDocs(call, *versionID, dataType);
  if (!docs) co_return std::move(docs).error();
  // An empty category becomes an error, so that the handler answers with its provider guidance and
  // not with an empty listing.
  if (docs->empty()) {
    co_return makeError(
        fmt::format("no {} documentation found for provider version {}", dataType, *versionID));
  }
  std::string text = std::move(heading);
  // Comes after heading, so a v2 listing opens with both, while a v1 listing has just this header.
  render::appendProviderDocsHeader(text, dataType, provider.namespace_, provider.name, provider.version);
  std::vector<render::ListedDoc> listed;
  for (const registry::ProviderDocData& doc : *docs) {
    render::appendProviderDocBlock(text, doc.id, doc.attributes.title, doc.attributes.category);
    if (call.modern()) listed.push_back({doc.id, doc.attributes.title, doc.attributes.category});
  }
  co_return listingResult(call, std::move(text), provider, dataType, listed);
}

}  // namespace

Async<Result<mcp::ToolResult>> resolveProviderDocID(const calls::Call& call,
                                                    const ResolveProviderDocIDArgs& args,
                                                    const registry::RegistryApi& api,
                                                    logging::Logger& logger) {
  // The coordinates that come back can differ from the arguments, because a namespace fallback may
  // apply. The steps below therefore take name, namespace and version from *provider, not from
  // args.
  Result<registry::ProviderCoordinates> provider = co_await registry::resolveProviderDetails(
      call,
      {.name = args.providerName, .namespace_ = args.providerNamespace, .version = args.providerVersion}, api,
      kProviderGuidance, logger);
  // Passed on without a new message: the guidance and the logger already went into the call.
  if (!provider) co_return std::move(provider).error();

  // Tested for both routes, although the v2 route does not filter by slug. A call with an
  // unresolvable provider and an empty slug reports the provider, because that check has already
  // returned.
  if (args.serviceSlug.empty()) co_return logAndReturnError(&logger, call, kServiceSlugRequired);
  const std::string& dataType = args.providerDataType;
  // The v1 route words and logs its own errors, so its result goes straight back. The heading and
  // the error wrapping below belong to the v2 route alone.
  if (!registry::isV2ProviderDataType(dataType)) {
    co_return co_await listProviderDocsV1(call, api, *provider, dataType, args.serviceSlug, logger);
  }
  std::string heading = fmt::format("# {} provider docs\n\n", provider->name);
  Result<mcp::ToolResult> docs =
      co_await getProviderDocsV2(call, api, *provider, dataType, std::move(heading), logger);
  // With dataType "guides", provider "demo" and namespace "team" the message begins "No guides
  // documentation found for provider 'demo' in the 'team' namespace", whether the version lookup,
  // the read or an empty list was the cause. docs.error() is handed over as that cause.
  if (!docs) {
    co_return logAndReturnError(
        &logger, call,
        fmt::format("No {} documentation found for provider '{}' in the '{}' namespace, {}", dataType,
                    provider->name, provider->namespace_, kProviderGuidance),
        docs.error());
  }
  co_return docs;
}

// The bound handler holds references to api and logger, so both must outlive the returned entry.
// Parameters are tied to fields of Args by member pointers, so renaming a field without changing
// this table fails to compile.
mcp::ToolEntry resolveProviderDocIDTool(const registry::RegistryApi& api, logging::Logger& logger) {
  using Args = ResolveProviderDocIDArgs;
  return mcp::bindTool<Args>(
      {.name = "resolveProviderDocID",
       .title = "Resolve provider document ID",
       .description = kDescription,
       .annotations = kRegistryReadHints,
       .parameters =
           {// Checked by resolveProviderDetails, before anything else.
            mcp::stringParameter("providerName", &Args::providerName,
                                 {.description = kProviderNameDescription, .required = true}),
            // Required in the schema, yet a legacy call without it falls back to the "quillon" namespace.
            mcp::stringParameter("providerNamespace", &Args::providerNamespace,
                                 {.description = kProviderNamespaceDescription, .required = true}),
            // Checked by the handler, after the provider lookup that comes first.
            mcp::stringParameter("serviceSlug", &Args::serviceSlug,
                                 {.description = kServiceSlugDescription, .required = true}),
            mcp::stringParameter(
                "providerDataType", &Args::providerDataType,
                {.description = kProviderDataTypeDescription,
                 .enumValues = {"resources", "data-sources", "functions", "guides", "overview"},
                 .defaultText = "resources"}),
            // Kept as text whatever its type: the not-found error quotes it.
            mcp::anyValueAsTextParameter("providerVersion", &Args::providerVersion,
                                         {.description = kProviderVersionDescription})},
       .outputSchema = kOutputSchema},
      [&api, &logger](const calls::Call& call, const Args& args) {
        return resolveProviderDocID(call, args, api, logger);
      },
      logger);
}

}  // namespace tools
