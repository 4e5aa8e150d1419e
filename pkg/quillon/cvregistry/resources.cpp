#include "pkg/quillon/cvregistry/resources.h"

namespace cvregistry {

void RegisterResources(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger) {
  (void)server;
  (void)client;
  (void)logger;
}

}  // namespace cvregistry
