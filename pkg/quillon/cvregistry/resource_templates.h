// The provider details resource template: one provider version's overview markdown by URI.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "log/logger.h"
#include "mcp/catalogue.h"
#include "mcp/server.h"

namespace cvregistry {

class RegistryClient;

// Registers the provider details resource template.
void RegisterResourceTemplates(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger);

// The template (uriTemplate and name as given) and its read handler, which answers with the
// overview markdown of the provider version that the requested URI names.
mcp::TemplateEntry ProviderResourceTemplate(RegistryClient& client, std::string uriTemplate, std::string name,
                                            logging::Logger& logger);

// The overview markdown of registry://providers/NAMESPACE/name/NAME/version/VERSION, where a
// VERSION that is empty, "latest" or not an exact version number stands for the latest one.
Result<std::string> ProviderResourceTemplateHandler(RegistryClient& client, std::string_view uri,
                                                    logging::Logger& logger);

}  // namespace cvregistry
