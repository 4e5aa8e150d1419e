#include "resources/provider_lists.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "log/logged_error.h"
#include "resources/provider_details.h"
#include "resources/provider_uri.h"

namespace resources {

namespace {

constexpr std::string_view kMimeType = "text/markdown";

using logging::logAndReturnError;

// All or nothing: one failing provider fails the whole read.
Async<Result<std::vector<mcp::ResourceTextItem>>> readProviderList(const calls::Call& call,
                                                                   const registry::RegistryApi& api,
                                                                   std::string_view tier,
                                                                   logging::Logger& logger) {
  Result<std::vector<registry::ProviderEntry>> providers = co_await api.getProviderList(call, tier);
  if (!providers) {
    co_return logAndReturnError(&logger, call,
                                fmt::format("Provider Resource: error getting {} provider list", tier),
                                providers.error());
  }
  std::vector<mcp::ResourceTextItem> items;
  items.reserve(providers->size());
  for (const registry::ProviderEntry& entry : *providers) {
    registry::ProviderCoordinates provider =
        extractProviderNameAndVersion(providerVersionUri(entry.namespace_, entry.name, "latest"));
    logger.debug(call, "Extracted namespace: {}, name: {}, version: {}", provider.namespace_, provider.name,
                 provider.version);

    Result<std::string> latest =
        co_await api.getLatestProviderVersion(call, provider.namespace_, provider.name);
    if (!latest) {
      // The version of a failed lookup is empty, so a blank stands before the colon.
      co_return logAndReturnError(&logger, call,
                                  fmt::format("Provider Resource: error getting {}/{} provider version {}",
                                              provider.namespace_, provider.name, ""),
                                  latest.error());
    }
    const std::string versionUri = providerVersionUri(provider.namespace_, provider.name, *latest);
    logger.debug(call, "Provider resource - providerVersionUri: {}", versionUri);

    Result<std::string> markdown =
        co_await providerDetails(call, api, extractProviderNameAndVersion(versionUri), logger);
    if (!markdown) {
      co_return logAndReturnError(
          &logger, call,
          fmt::format("Provider Resource: error with provider template handler {}/{} provider "
                      "version {} details",
                      provider.namespace_, provider.name, *latest),
          markdown.error());
    }
    items.push_back({.uri = versionUri,
                     .mimeType = std::string(kMimeType),
                     .text = fmt::format("# {} Provider \n\n {}", entry.name, *markdown)});
  }
  co_return items;
}

}  // namespace

mcp::FixedResourceEntry providerResource(const registry::RegistryApi& api, std::string uri, std::string name,
                                         std::string tier, logging::Logger& logger) {
  mcp::Resource resource{.uri = std::move(uri),
                         .name = name,
                         .description = std::move(name),
                         .mimeType = std::string(kMimeType)};
  auto handler = [&api, &logger, tier = std::move(tier)](const mcp::RequestContext& context,
                                                         const mcp::ReadResourceRequest&) {
    return readProviderList(*context.call, api, tier, logger);
  };
  return {std::move(resource), std::move(handler)};
}

void registerResources(mcp::ProtocolServer& server, const registry::RegistryApi& api,
                       logging::Logger& logger) {
  // "providers" stands twice, with nothing between: clients read these URIs back as listed.
  mcp::FixedResourceEntry official =
      providerResource(api, fmt::format("{}providers/official", kProviderURIBase), "Official Providers list",
                       "official", logger);
  official.resource.title = "Official Corvane providers";
  server.registerResource(std::move(official));
  mcp::FixedResourceEntry partner = providerResource(
      api, fmt::format("{}providers/partner", kProviderURIBase), "Partner Providers list", "partner", logger);
  partner.resource.title = "Partner Corvane providers";
  server.registerResource(std::move(partner));
}

}  // namespace resources
