#include "resources/readable_links.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "log/logged_error.h"
#include "mcp/tool_binding.h"
#include "registry/provider_resolution.h"
#include "render/module_text.h"
#include "resources/provider_uri.h"

namespace resources {

namespace {

constexpr std::string_view kMimeType = "text/markdown";

using logging::logAndReturnError;

struct DocVars {
  std::string providerDocID;
};

struct ModuleVars {
  std::string namespace_;
  std::string name;
  std::string provider;
  std::string version;
};

mcp::TemplateEntry providerDocTemplate(const registry::RegistryApi& api, logging::Logger& logger) {
  mcp::ResourceTemplate resourceTemplate{.uriTemplate = std::string(kProviderDocUriTemplate),
                                         .name = "Provider document",
                                         .description =
                                             "One Corvane provider document by its providerDocID, "
                                             "as getProviderDocs answers it",
                                         .mimeType = std::string(kMimeType),
                                         .title = "Provider document by ID"};
  auto read = [&api, &logger](const calls::Call& call, const DocVars& vars,
                              const std::string& uri) -> Async<Result<std::vector<mcp::ResourceTextItem>>> {
    registry::RegistryRead<registry::ProviderResourceDetails> details =
        co_await api.getProviderDoc(call, vars.providerDocID);
    const std::string context =
        fmt::format("Provider document resource: error getting provider-docs/{}", vars.providerDocID);
    if (!details) co_return registry::logLookupFailure(call, logger, context, details.error());
    if (!*details) co_return logAndReturnError(&logger, call, context, details->error());
    co_return std::vector<mcp::ResourceTextItem>{{.uri = uri,
                                                  .mimeType = std::string(kMimeType),
                                                  .text = std::move((*details)->data.attributes.content)}};
  };
  mcp::TemplateEntry entry = mcp::bindTemplate<DocVars>(
      std::move(resourceTemplate), {{"providerDocID", &DocVars::providerDocID}}, std::move(read));
  entry.modernOnly = true;
  return entry;
}

mcp::TemplateEntry moduleVersionTemplate(const registry::RegistryApi& api, logging::Logger& logger) {
  mcp::ResourceTemplate resourceTemplate{.uriTemplate = std::string(kModuleVersionUriTemplate),
                                         .name = "Module version",
                                         .description =
                                             "One Corvane module version by its moduleID parts, "
                                             "as moduleDetails answers it",
                                         .mimeType = std::string(kMimeType),
                                         .title = "Module version by ID"};
  auto read = [&api, &logger](const calls::Call& call, const ModuleVars& vars,
                              const std::string& uri) -> Async<Result<std::vector<mcp::ResourceTextItem>>> {
    const std::string moduleID =
        fmt::format("{}/{}/{}/{}", vars.namespace_, vars.name, vars.provider, vars.version);
    registry::RegistryRead<registry::CorvaneModuleVersionDetails> details =
        co_await api.getModuleDetails(call, moduleID, 0);
    const std::string context = fmt::format("Module version resource: error getting {}", moduleID);
    if (!details) co_return registry::logLookupFailure(call, logger, context, details.error());
    if (!*details) co_return logAndReturnError(&logger, call, context, details->error());
    std::string text;
    render::renderModuleDetails(text, **details);
    co_return std::vector<mcp::ResourceTextItem>{
        {.uri = uri, .mimeType = std::string(kMimeType), .text = std::move(text)}};
  };
  mcp::TemplateEntry entry = mcp::bindTemplate<ModuleVars>(std::move(resourceTemplate),
                                                           {{"namespace", &ModuleVars::namespace_},
                                                            {"name", &ModuleVars::name},
                                                            {"provider", &ModuleVars::provider},
                                                            {"version", &ModuleVars::version}},
                                                           std::move(read));
  entry.modernOnly = true;
  return entry;
}

}  // namespace

void registerReadableLinkTemplates(mcp::ProtocolServer& server, const registry::RegistryApi& api,
                                   logging::Logger& logger) {
  server.registerTemplate(providerDocTemplate(api, logger));
  server.registerTemplate(moduleVersionTemplate(api, logger));
}

mcp::ResourceLink providerDocLink(const render::ListedDoc& doc, const render::ListedProvider& provider) {
  return {.uri = providerDocUri(doc.id),
          .name = std::string(doc.title),
          .title = fmt::format("{} ({})", doc.title, doc.category),
          .description = fmt::format("{} document {} of the Corvane provider {}/{} {}", doc.category, doc.id,
                                     provider.namespace_, provider.name, provider.version),
          .mimeType = std::string(kMimeType)};
}

mcp::ResourceLink moduleLink(const registry::CorvaneModule& module) {
  return {.uri = moduleVersionUri(module.id),
          .name = std::string(module.id),
          .title = fmt::format("{} module for {} ({}), version {}", module.name, module.provider,
                               module.namespace_, module.version),
          .description = std::string(module.description),
          .mimeType = std::string(kMimeType)};
}

}  // namespace resources
