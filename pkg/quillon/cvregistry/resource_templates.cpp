#include "pkg/quillon/cvregistry/resource_templates.h"

namespace cvregistry {

void RegisterResourceTemplates(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger) {
  (void)server;
  (void)client;
  (void)logger;
}

}  // namespace cvregistry
