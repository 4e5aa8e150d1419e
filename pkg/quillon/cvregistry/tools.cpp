#include "pkg/quillon/cvregistry/tools.h"

namespace cvregistry {

void InitTools(mcp::ProtocolServer& server, RegistryClient& client, logging::Logger& logger) {
  (void)server;
  (void)client;
  (void)logger;
}

}  // namespace cvregistry
