/*
 * Serves the overviews of a whole provider tier in one resource read. RegisterResources registers
 * one entry per tier, and the entry's lambda carries the tier into readProviderList. That function
 * fetches the tier's list, then finds each provider's latest version and gets its overview through
 * ProviderResourceTemplateHandler. Nothing is cached here and the providers are handled one after
 * another, so a read takes longer as the tier grows.
 */
#include "pkg/quillon/cvregistry/resources.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "pkg/quillon/cvregistry/resource_templates.h"
#include "pkg/quillon/cvregistry/utils.h"

namespace cvregistry {

namespace {

constexpr std::string_view kMimeType = "text/markdown";

// All or nothing: one failing provider fails the whole read.
Result<std::vector<mcp::ResourceTextItem>> readProviderList(RegistryClient& client, std::string_view tier,
                                                            logging::Logger& logger) {
  Result<std::vector<ProviderEntry>> providers = GetProviderList(client, tier, logger);
  if (!providers) {
    return logAndReturnError(&logger, fmt::format("Provider Resource: error getting {} provider list", tier),
                             providers.error());
  }
  std::vector<mcp::ResourceTextItem> items;
  items.reserve(providers->size());
  for (const ProviderEntry& entry : *providers) {
    // Builds a URI and parses it again, so the namespace and name used below are in the form that
    // the URI parser gives. The "latest" in it reaches only the debug line.
    ProviderCoordinates provider = ExtractProviderNameAndVersion(
        fmt::format("{}/{}/name/{}/version/latest", kProviderURIBase, entry.namespace_, entry.name));
    logger.debug("Extracted namespace: {}, name: {}, version: {}", provider.namespace_, provider.name,
                 provider.version);

    // Resolved here because the item's URI has to name an exact version.
    Result<std::string> latest = GetLatestProviderVersion(client, provider.namespace_, provider.name, logger);
    if (!latest) {
      // The version of a failed lookup is empty, so a blank stands before the colon.
      return logAndReturnError(&logger,
                               fmt::format("Provider Resource: error getting {}/{} provider version {}",
                                           provider.namespace_, provider.name, ""),
                               latest.error());
    }
    const std::string providerVersionUri = fmt::format("{}/{}/name/{}/version/{}", kProviderURIBase,
                                                       provider.namespace_, provider.name, *latest);
    logger.debug("Provider resource - providerVersionUri: {}", providerVersionUri);

    // With an exact version in the URI the handler goes straight to the version ID. It asks for
    // the latest version again only if isValidProviderVersionFormat rejects this one.
    Result<std::string> markdown = ProviderResourceTemplateHandler(client, providerVersionUri, logger);
    if (!markdown) {
      return logAndReturnError(
          &logger,
          fmt::format("Provider Resource: error with provider template handler {}/{} provider "
                      "version {} details",
                      provider.namespace_, provider.name, *latest),
          markdown.error());
    }
    // The item carries its own versioned URI, not that of the list, and this URI fits the provider
    // details template, so a client can read the one provider again.
    items.push_back({.uri = providerVersionUri,
                     .mimeType = std::string(kMimeType),
                     .text = fmt::format("# {} Provider \n\n {}", entry.name, *markdown)});
  }
  // A tier without providers also gets here and gives an empty list, not an error.
  return items;
}

}  // namespace

mcp::FixedResourceEntry ProviderResource(RegistryClient& client, std::string uri, std::string name,
                                         std::string tier, logging::Logger& logger) {
  // Braced initialisers run in order, so name is copied into .name before it is moved into
  // .description; the move has to stay last.
  mcp::Resource resource{.uri = std::move(uri),
                         .name = name,
                         .description = std::move(name),
                         .mimeType = std::string(kMimeType)};
  // The lambda owns the tier, as the parameter is gone when a read arrives. The client and logger
  // are references and must outlive the entry.
  auto handler = [&client, &logger, tier = std::move(tier)](const mcp::RequestContext&,
                                                            const mcp::ReadResourceRequest&) {
    return readProviderList(client, tier, logger);
  };
  return {std::move(resource), std::move(handler)};
}

void RegisterResources(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger) {
  // "providers" stands twice, with nothing between: clients read these URIs back as listed.
  server.registerResource(ProviderResource(client, fmt::format("{}providers/official", kProviderURIBase),
                                           "Official Providers list", "official", logger));
  server.registerResource(ProviderResource(client, fmt::format("{}providers/partner", kProviderURIBase),
                                           "Partner Providers list", "partner", logger));
}

}  // namespace cvregistry
