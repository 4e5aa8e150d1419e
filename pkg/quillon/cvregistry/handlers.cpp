/*
 * Builds the MCP tool entries for registry lookups and holds the handlers behind them. Each
 * factory joins a parameter schema, which fills a plain argument struct, to a lambda that hands
 * the struct to a handler in an unnamed namespace. The handler sends its request through the
 * shared RegistryClient, decodes or renders the body, and returns text or an error made by
 * logAndReturnError. The tools work in pairs: the first lists IDs and the second takes one of
 * them. Only the descriptions ask for that order; no state is kept here to show that the first
 * tool ran.
 */
#include "pkg/quillon/cvregistry/handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/tool_binding.h"
#include "pkg/quillon/cvregistry/utils.h"

namespace cvregistry {

namespace {

// Every tool only reads from the registry, so calling one changes nothing and may be repeated.
const mcp::ToolAnnotations kRegistryReadHints{.title = {},
                                              .readOnlyHint = true,
                                              .destructiveHint = false,
                                              .idempotentHint = true,
                                              .openWorldHint = true};

// Filled through the member pointers in ResolveProviderDocID, which tie each JSON name to a field.
// The name, namespace and version are raw input for resolveProviderDetails; after that call the
// handler works with the coordinates it returned and no longer with these three fields.
struct ResolveProviderDocIDArguments {
  std::string providerName;
  std::string providerNamespace;
  std::string serviceSlug;
  // Picks the route in the handler: a type that isV2ProviderDataType accepts goes to the v2
  // listing, and the rest go to the v1 index.
  std::string providerDataType;
  std::string providerVersion;
};

struct GetProviderDocsArguments {
  // Becomes one segment of the request path and is quoted in both error texts.
  std::string providerDocID;
};

struct SearchModulesArguments {
  std::string moduleQuery;
  // The same value as defaultNumber in the schema of SearchModules, so change the two together.
  int32_t currentOffset = 0;
};

struct ModuleDetailsArguments {
  std::string moduleID;
};

}  // namespace

// ---- Provider documentation tools

namespace {

// The model reads this text, so its wording steers the calls. The advice to use providerName for
// an unknown slug is carried out by the model alone: no code fills it in, and an empty serviceSlug
// ends in an error.
constexpr std::string_view kResolveProviderDocIDDescription =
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
// The five words quoted here are also the enumValues of providerDataType in ResolveProviderDocID;
// a category added to one list belongs in the other, and isV2ProviderDataType then decides its
// route.
constexpr std::string_view kProviderDataTypeDescription =
    "The type of the document to retrieve, for general information use 'guides', for deploying "
    "resources use 'resources', for reading pre-deployed resources use 'data-sources', for functions "
    "use 'functions', and for overview of the provider use 'overview'";
constexpr std::string_view kProviderVersionDescription =
    "The version of the Corvane provider to retrieve in the format 'x.y.z', or 'latest' to get the "
    "latest version";
constexpr std::string_view kServiceSlugRequired = "serviceSlug is required and must be a string";
// Follows a comma inside a longer sentence, hence the small first letter and the missing full
// stop. The provider lookup, the v1 index and the v2 listing all use it, so new wording has to fit
// each of them.
constexpr std::string_view kProviderGuidance =
    "please check the provider name, provider namespace or the provider version you're looking for, "
    "perhaps the provider is published under a different namespace or company name";

constexpr std::string_view kGetProviderDocsDescription =
    "Fetches up-to-date documentation for a specific service from a Corvane provider. You must call "
    "'resolveProviderDocID' first to obtain the exact cvprovider-compatible providerDocID required to "
    "use this tool.";
constexpr std::string_view kProviderDocIDRequired = "providerDocID is required and must be a string";
constexpr std::string_view kProviderDocIDDescription =
    "Exact cvprovider-compatible providerDocID, (e.g., '8894603', '8906901') retrieved from "
    "'resolveProviderDocID'";

// The v1 route: the whole document index of the version, filtered here.
Result<std::string> listProviderDocsV1(RegistryClient& client, const ProviderCoordinates& provider,
                                       std::string_view dataType, std::string_view serviceSlug,
                                       logging::Logger& logger) {
  // Requests providers/NAMESPACE/NAME/VERSION. The namespace comes first here, while
  // GetProviderDocsV2 takes the name first, so check the order of the two at each call. No API
  // version is given, which leaves sendRegistryCall's default in force; getProviderDocsHandler
  // passes "v2" instead.
  Result<std::string> body =
      sendRegistryCall(client, "GET",
                       RegistryPath("providers/", Segment{provider.namespace_}, "/", Segment{provider.name},
                                    "/", Segment{provider.version}),
                       logger);
  if (!body) {
    // The registry's own error is left out on purpose: the text tells the model what to fix.
    return logAndReturnError(
        &logger, fmt::format("Error getting the \"{}\" provider, \n\t\t\t\t\twith version \"{}\" "
                             "in the {} namespace, {}",
                             provider.name, provider.version, provider.namespace_, kProviderGuidance));
  }
  Result<ProviderDocs> index = json::decodeRecord<ProviderDocs>(*body);
  // Unlike the failed request above, a body that does not decode keeps its underlying error, as no
  // change of arguments is being suggested.
  if (!index) return logAndReturnError(&logger, "unmarshalling provider docs", index.error());

  std::string text;
  // The header is written before it is known whether anything matches. If the count that comes
  // back is 0, the text is dropped and an error is returned, so a caller does not get a header
  // with an empty list under it.
  appendProviderDocsHeader(text, dataType, provider.namespace_, provider.name, provider.version);
  if (appendMatchingProviderDocs(text, index->docs, provider.name, dataType, serviceSlug) == 0) {
    return logAndReturnError(&logger,
                             fmt::format("No documentation found for serviceSlug {}, provide a more "
                                         "relevant serviceSlug if unsure, use the providerName for its value",
                                         serviceSlug));
  }
  return text;
}

// Resolves the provider, checks the slug, then takes the route that the data type calls for. The
// order decides which error the model sees: with an unknown provider and an empty slug together,
// it hears about the provider first and about the slug only on the next call.
Result<std::string> resolveProviderDocIDHandler(RegistryClient& client, logging::Logger& logger,
                                                const ResolveProviderDocIDArguments& args) {
  Result<ProviderCoordinates> provider = resolveProviderDetails(
      {.name = args.providerName, .namespace_ = args.providerNamespace, .version = args.providerVersion},
      client, kProviderGuidance, logger);
  // The lookup was given the guidance text and the logger, so its error is passed on as it is,
  // without a second wrapping.
  if (!provider) return std::move(provider).error();

  if (args.serviceSlug.empty()) return logAndReturnError(&logger, kServiceSlugRequired);
  const std::string& dataType = args.providerDataType;
  // With "resources" the v1 index is read and filtered by slug. A word that isV2ProviderDataType
  // does not accept takes this branch too, rather than being refused here.
  if (!isV2ProviderDataType(dataType)) {
    return listProviderDocsV1(client, *provider, dataType, args.serviceSlug, logger);
  }
  // The slug is not passed on, so on this route it has to be non-empty but does not narrow the
  // result: two calls that differ only in serviceSlug send the same request.
  Result<std::string> docs =
      GetProviderDocsV2(client, provider->name, provider->namespace_, provider->version, dataType, logger);
  if (!docs) {
    // The cause is attached here, whereas listProviderDocsV1 leaves it out when its request fails.
    return logAndReturnError(
        &logger,
        fmt::format("No {} documentation found for provider '{}' in the '{}' namespace, {}", dataType,
                    provider->name, provider->namespace_, kProviderGuidance),
        docs.error());
  }
  return fmt::format("# {} provider docs\n\n{}", provider->name, *docs);
}

// Fetches one document and returns just its content attribute. A failed request sends the model
// back to resolveProviderDocID, since a wrong ID is something it can correct; a body that does not
// decode is reported without that advice.
Result<std::string> getProviderDocsHandler(RegistryClient& client, logging::Logger& logger,
                                           const GetProviderDocsArguments& args) {
  // Points into args, which outlives this call, so nothing is copied or owned.
  const std::string* docID = &args.providerDocID;

  // For the ID 8894603 this asks for v2/provider-docs/8894603 under the client's base address.
  Result<std::string> body =
      sendRegistryCall(client, "GET", RegistryPath("provider-docs/", Segment{*docID}), logger, "v2");
  if (!body) {
    return logAndReturnError(
        &logger,
        fmt::format("Error fetching provider-docs/{}, please make sure providerDocID is valid "
                    "and the resolveProviderDocID tool has run prior",
                    *docID),
        body.error());
  }
  Result<ProviderResourceDetails> details = json::decodeRecord<ProviderResourceDetails>(*body);
  if (!details) {
    return logAndReturnError(&logger, fmt::format("error unmarshalling provider-docs/{}", *docID),
                             details.error());
  }
  // The decoded record is local and not used again, so its text can be moved out instead of
  // copied.
  return std::move(details->data.attributes.content);
}

}  // namespace

// The lambda keeps references to the client and the logger, so both must outlive the returned
// entry. None of these parameters has a .check: refusing bad values is left to
// resolveProviderDetails and the handler, which is why the handler still tests serviceSlug itself.
mcp::ToolEntry ResolveProviderDocID(RegistryClient& client, logging::Logger& logger) {
  using Args = ResolveProviderDocIDArguments;
  return mcp::bindTool<Args>(
      {.name = "resolveProviderDocID",
       .description = kResolveProviderDocIDDescription,
       .annotations = kRegistryReadHints,
       .parameters =
           {// Checked by resolveProviderDetails, before anything else.
            mcp::stringParameter("providerName", &Args::providerName,
                                 {.description = kProviderNameDescription, .required = true}),
            // Required in the schema, yet a call without it falls back to the "quillon" namespace.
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
                                         {.description = kProviderVersionDescription})}},
      [&client, &logger](const Args& args) { return resolveProviderDocIDHandler(client, logger, args); },
      logger);
}

// Here the schema does the refusing: an absent or empty providerDocID fails with
// kProviderDocIDRequired. getProviderDocsHandler relies on this and builds its path without
// testing for an empty ID, so removing the check means adding one there.
mcp::ToolEntry GetProviderDocs(RegistryClient& client, logging::Logger& logger) {
  using Args = GetProviderDocsArguments;
  return mcp::bindTool<Args>(
      {.name = "getProviderDocs",
       .description = kGetProviderDocsDescription,
       .annotations = kRegistryReadHints,
       .parameters = {mcp::stringParameter(
           "providerDocID", &Args::providerDocID,
           {.description = kProviderDocIDDescription,
            .required = true,
            .check = {.fails = mcp::ArgumentCheck::When::AbsentOrEmpty, .error = kProviderDocIDRequired}})}},
      [&client, &logger](const Args& args) { return getProviderDocsHandler(client, logger, args); }, logger);
}

// ---- Module tools

namespace {

// The selection advice is only text for the model. The handler returns the rendered list and makes
// no choice; the model picks a moduleID from it and passes that to moduleDetails.
constexpr std::string_view kSearchModulesDescription =
    "Resolves a Corvane module name to obtain a compatible moduleID for the moduleDetails tool and returns "
    "a list of matching Corvane modules. You MUST call this function before 'moduleDetails' to obtain a "
    "valid and compatible moduleID. When selecting the best match, consider: - Name similarity to the query "
    "- Description relevance - Verification status (verified) - Download counts (popularity) Return the "
    "selected moduleID and explain your choice. If there are multiple good matches, mention this but proceed "
    "with the most relevant one. If no modules were found, reattempt the search with a new moduleName query.";
constexpr std::string_view kModuleQueryDescription = "The query to search for Corvane modules.";
constexpr std::string_view kCurrentOffsetDescription = "Current offset for pagination";
constexpr std::string_view kModuleQueryMissing = "error finding the module name;";

constexpr std::string_view kModuleDetailsDescription =
    "Fetches up-to-date documentation on how to use a Corvane module. You must call 'searchModules' first to "
    "obtain the exact valid and compatible moduleID required to use this tool.";
constexpr std::string_view kModuleIDDescription =
    "Exact valid and compatible moduleID retrieved from searchModules (e.g., "
    "'squareops/corvane-kubernetes-mongodb/mongodb/2.1.1', 'GoogleCloudPlatform/vertex-ai/google/0.2.0')";
constexpr std::string_view kModuleIDRequired =
    "moduleID is required and must be a valid string. It represents the ID of the module to retrieve "
    "detailed information about";

// Fetches the results from currentOffset on, then renders them with UnmarshalCVModulePlural, which
// also receives the query. Both error texts quote the query, so after an empty one they end right
// behind "moduleName: ".
Result<std::string> searchModulesHandler(RegistryClient& client, logging::Logger& logger,
                                         const SearchModulesArguments& args) {
  const std::string* query = &args.moduleQuery;
  Result<std::string> body = searchModules(client, *query, args.currentOffset, logger);
  // Whatever made the call fail, the message says that no module was found; the attached error is
  // what tells a registry fault from a search without results.
  if (!body) {
    return logAndReturnError(&logger, fmt::format("no module(s) found for moduleName: {}", *query),
                             std::move(body).error());
  }
  Result<std::string> text = UnmarshalCVModulePlural(*body, *query);
  if (!text) {
    return logAndReturnError(&logger, fmt::format("unmarshalling modules for moduleName: {}", *query),
                             std::move(text).error());
  }
  return text;
}

// The two failures are reported differently: a failed lookup quotes the ID and drops the cause,
// while a body that cannot be rendered gives the cause and not the ID.
Result<std::string> moduleDetailsHandler(RegistryClient& client, logging::Logger& logger,
                                         const ModuleDetailsArguments& args) {
  const std::string* moduleID = &args.moduleID;

  // The registry's reason stays out of the text on purpose: the ID alone tells the model what to fix.
  Result<std::string> body = GetModuleDetails(client, *moduleID, 0, logger);
  if (!body) return logAndReturnError(&logger, fmt::format("no module(s) found for {},", *moduleID));

  Result<std::string> text = UnmarshalModuleSingular(*body);
  if (!text) return logAndReturnError(&logger, "unmarshalling module details", std::move(text).error());
  return text;
}

}  // namespace

// Paging is up to the caller, who repeats the query with a higher currentOffset; no position is
// kept between calls. The client and logger are captured by reference, as in the other factories.
mcp::ToolEntry SearchModules(RegistryClient& client, logging::Logger& logger) {
  using Args = SearchModulesArguments;
  return mcp::bindTool<Args>(
      {.name = "searchModules",
       .description = kSearchModulesDescription,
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
                          {.description = kCurrentOffsetDescription, .defaultNumber = 0, .minimum = 0})}},
      [&client, &logger](const Args& args) { return searchModulesHandler(client, logger, args); }, logger);
}

// An absent or empty moduleID is refused and logged by the schema check, and moduleDetailsHandler
// depends on that, as it passes the ID on without a test of its own.
mcp::ToolEntry ModuleDetails(RegistryClient& client, logging::Logger& logger) {
  using Args = ModuleDetailsArguments;
  return mcp::bindTool<Args>(
      {.name = "moduleDetails",
       .description = kModuleDetailsDescription,
       .annotations = kRegistryReadHints,
       .parameters = {mcp::stringParameter("moduleID", &Args::moduleID,
                                           {.description = kModuleIDDescription,
                                            .required = true,
                                            .check = {.fails = mcp::ArgumentCheck::When::AbsentOrEmpty,
                                                      .error = kModuleIDRequired,
                                                      .logged = true}})}},
      [&client, &logger](const Args& args) { return moduleDetailsHandler(client, logger, args); }, logger);
}

}  // namespace cvregistry
