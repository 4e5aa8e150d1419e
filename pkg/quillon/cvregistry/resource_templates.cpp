/*
 * Serves the overview of one provider version as a resource addressed by URI.
 * RegisterResourceTemplates builds the URI pattern and registers the entry, whose lambda hands
 * each requested URI to ProviderResourceTemplateHandler. That function chains its lookups, each
 * needing the one before: an exact version if the URI has none, the registry's ID for that
 * version, then the overview for that ID. The first failure ends the chain. The lambda refers to
 * the client and logger, so both must outlive the registered entry.
 */
#include "pkg/quillon/cvregistry/resource_templates.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "pkg/quillon/cvregistry/utils.h"

namespace cvregistry {

namespace {

constexpr std::string_view kTemplateName = "Provider details";
constexpr std::string_view kTemplateDescription = "Describes details for a Corvane provider";
// Announced as what every read answers with.
constexpr std::string_view kTemplateMimeType = "text/markdown";
constexpr std::string_view kContentsMimeType = "text/markdown";

}  // namespace

Result<std::string> ProviderResourceTemplateHandler(RegistryClient& client, std::string_view uri,
                                                    logging::Logger& logger) {
  ProviderCoordinates provider = ExtractProviderNameAndVersion(uri);
  logger.debug("Extracted namespace: {}, name: {}, version: {}", provider.namespace_, provider.name,
               provider.version);

  // A version such as "abc" is replaced by the latest one without an error, so a mistyped version
  // yields the newest overview. An exact version skips this lookup.
  if (provider.version.empty() || provider.version == "latest" ||
      !isValidProviderVersionFormat(provider.version)) {
    Result<std::string> latest = GetLatestProviderVersion(client, provider.namespace_, provider.name, logger);
    if (!latest) {
      return logAndReturnError(&logger,
                               fmt::format("Provider Resource: error getting {}/{} latest provider version",
                                           provider.namespace_, provider.name),
                               latest.error());
    }
    provider.version = std::move(*latest);
  }

  // Used only in the debug lines; the lookups take the separate parts. It is built after the
  // version is settled, so the log shows the version that is really read.
  const std::string providerVersionUri = fmt::format("{}/{}/name/{}/version/{}", kProviderURIBase,
                                                     provider.namespace_, provider.name, provider.version);
  logger.debug("Provider resource template - providerVersionUri: {}", providerVersionUri);

  Result<std::string> versionID =
      GetProviderVersionID(client, provider.namespace_, provider.name, provider.version, logger);
  // Logged before the outcome is known, so a failed lookup shows an empty ID.
  logger.debug(
      "Provider resource template - Provider version id providerVersionID: {}, providerVersionUri: {}",
      versionID ? *versionID : std::string(), providerVersionUri);
  if (!versionID) return logAndReturnError(&logger, "getting provider details", versionID.error());

  Result<std::string> overview = GetProviderOverviewDocs(client, *versionID, logger);
  logger.debug("Provider resource template - Provider docs providerVersionID: {}", *versionID);
  // Has the same prefix as the failed ID lookup above, so only the attached error tells the two
  // apart.
  if (!overview) return logAndReturnError(&logger, "getting provider details", overview.error());
  return overview;
}

mcp::TemplateEntry ProviderResourceTemplate(RegistryClient& client, std::string uriTemplate, std::string name,
                                            logging::Logger& logger) {
  mcp::ResourceTemplate resourceTemplate{.uriTemplate = std::move(uriTemplate),
                                         .name = std::move(name),
                                         .description = std::string(kTemplateDescription),
                                         .mimeType = std::string(kTemplateMimeType)};
  // The matched variables are not used: the URI itself names the provider.
  auto handler = [&client, &logger](
                     const mcp::RequestContext&,
                     const mcp::ReadResourceRequest& request) -> Result<std::vector<mcp::ResourceTextItem>> {
    logger.debug("Provider resource template - resourceURI: {}", request.uri);
    Result<std::string> markdown = ProviderResourceTemplateHandler(client, request.uri, logger);
    // The handler has already worded its own error; this puts an outer message around it and
    // passes it through logAndReturnError once more.
    if (!markdown) {
      return logAndReturnError(&logger, "Provider Resource: error getting provider details",
                               markdown.error());
    }
    // Answers under the URI that was asked for, not the resolved one: a read of version/latest
    // comes back as version/latest.
    return std::vector<mcp::ResourceTextItem>{
        {.uri = request.uri, .mimeType = std::string(kContentsMimeType), .text = std::move(*markdown)}};
  };
  return {std::move(resourceTemplate), std::move(handler)};
}

void RegisterResourceTemplates(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger) {
  // Doubled braces are fmt's escape for literal ones, so the base is followed by
  // /{namespace}/name/{name}/version/{version}.
  std::string uriTemplate =
      fmt::format("{}/{{namespace}}/name/{{name}}/version/{{version}}", kProviderURIBase);
  server.registerTemplate(
      ProviderResourceTemplate(client, std::move(uriTemplate), std::string(kTemplateName), logger));
}

}  // namespace cvregistry
