// Readable links (the 2026-07-28 era): the provider document and module version templates, whose
// reads give the getProviderDocs and moduleDetails texts, and the resource_link items naming them
// that resolveProviderDocID and searchModules add to their results.
#pragma once

#include "log/logger.h"
#include "mcp/catalogue.h"
#include "mcp/server.h"
#include "registry/module_records.h"
#include "registry/registry_api.h"
#include "render/structured_content.h"

namespace resources {

// Registers both templates, served in the 2026-07-28 era only. `api` and `logger` must outlive the
// server.
void registerReadableLinkTemplates(mcp::ProtocolServer& server, const registry::RegistryApi& api,
                                   logging::Logger& logger);

mcp::ResourceLink providerDocLink(const render::ListedDoc& doc, const render::ListedProvider& provider);
mcp::ResourceLink moduleLink(const registry::CorvaneModule& module);

}  // namespace resources
