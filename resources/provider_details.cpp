#include "resources/provider_details.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "log/logged_error.h"
#include "mcp/tool_binding.h"
#include "registry/provider_resolution.h"
#include "resources/provider_uri.h"

namespace resources {

namespace {

constexpr std::string_view kTemplateName = "Provider details";
constexpr std::string_view kTemplateDescription = "Describes details for a Corvane provider";
// Announced as what every read answers with.
constexpr std::string_view kTemplateMimeType = "text/markdown";
constexpr std::string_view kContentsMimeType = "text/markdown";

using logging::logAndReturnError;

}  // namespace

Async<Result<std::string>> providerDetails(const calls::Call& call, const registry::RegistryApi& api,
                                           registry::ProviderCoordinates provider, logging::Logger& logger) {
  logger.debug(call, "Extracted namespace: {}, name: {}, version: {}", provider.namespace_, provider.name,
               provider.version);

  if (provider.version.empty() || provider.version == "latest" ||
      !registry::isValidProviderVersionFormat(provider.version)) {
    Result<std::string> latest =
        co_await api.getLatestProviderVersion(call, provider.namespace_, provider.name);
    if (!latest) {
      Error failed =
          logAndReturnError(&logger, call,
                            fmt::format("Provider Resource: error getting {}/{} latest provider version",
                                        provider.namespace_, provider.name),
                            latest.error());
      failed.missing = registry::registryAnsweredNotFound(latest.error());
      co_return failed;
    }
    provider.version = std::move(*latest);
  }

  const std::string versionUri = providerVersionUri(provider.namespace_, provider.name, provider.version);
  logger.debug(call, "Provider resource template - providerVersionUri: {}", versionUri);

  Result<std::string> versionID =
      co_await api.getProviderVersionID(call, provider.namespace_, provider.name, provider.version);
  // Logged before the outcome is known, so a failed lookup shows an empty ID.
  logger.debug(
      call, "Provider resource template - Provider version id providerVersionID: {}, providerVersionUri: {}",
      versionID ? *versionID : std::string(), versionUri);
  if (!versionID) {
    // A provider the registry does not have, or a version it does not list (missing already).
    Error failed = logAndReturnError(&logger, call, "getting provider details", versionID.error());
    failed.missing = registry::registryAnsweredNotFound(versionID.error());
    co_return failed;
  }

  Result<std::string> overview = co_await api.getProviderOverviewDocs(call, *versionID);
  logger.debug(call, "Provider resource template - Provider docs providerVersionID: {}", *versionID);
  if (!overview) co_return logAndReturnError(&logger, call, "getting provider details", overview.error());
  co_return overview;
}

mcp::TemplateEntry providerResourceTemplate(const registry::RegistryApi& api, std::string uriTemplate,
                                            std::string name, logging::Logger& logger) {
  using Vars = registry::ProviderCoordinates;
  mcp::ResourceTemplate resourceTemplate{.uriTemplate = std::move(uriTemplate),
                                         .name = std::move(name),
                                         .description = std::string(kTemplateDescription),
                                         .mimeType = std::string(kTemplateMimeType)};
  auto read = [&api, &logger](const calls::Call& call, const Vars& provider,
                              const std::string& uri) -> Async<Result<std::vector<mcp::ResourceTextItem>>> {
    logger.debug(call, "Provider resource template - resourceURI: {}", uri);
    Result<std::string> markdown = co_await providerDetails(call, api, provider, logger);
    if (!markdown) {
      co_return logAndReturnError(&logger, call, "Provider Resource: error getting provider details",
                                  markdown.error());
    }
    co_return std::vector<mcp::ResourceTextItem>{
        {.uri = uri, .mimeType = std::string(kContentsMimeType), .text = std::move(*markdown)}};
  };
  return mcp::bindTemplate<Vars>(
      std::move(resourceTemplate),
      {{"namespace", &Vars::namespace_}, {"name", &Vars::name}, {"version", &Vars::version}},
      std::move(read));
}

void registerResourceTemplates(mcp::ProtocolServer& server, const registry::RegistryApi& api,
                               logging::Logger& logger) {
  server.registerTemplate(providerResourceTemplate(
      api, providerVersionUri("{namespace}", "{name}", "{version}"), std::string(kTemplateName), logger));
}

}  // namespace resources
