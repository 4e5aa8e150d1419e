#include "app/server_assembly.h"

#include "pkg/quillon/cvregistry/resource_templates.h"
#include "pkg/quillon/cvregistry/resources.h"
#include "pkg/quillon/cvregistry/tools.h"
#include "version/version.h"

namespace app {

namespace {

constexpr char kServerName[] = "corvane-mcp-server";

}  // namespace

std::unique_ptr<mcp::ProtocolServer> NewServer(std::string_view version,
                                               std::vector<mcp::ServerOption> extra) {
  std::vector<mcp::ServerOption> options{
      mcp::withResourceCapabilities(/*subscribe=*/true, /*listChanged=*/true),
      mcp::withToolCapabilities(/*listChanged=*/true), mcp::withLogging()};
  options.insert(options.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return std::make_unique<mcp::ProtocolServer>(kServerName, std::string(version), std::move(options));
}

void registryInit(mcp::ProtocolServer& server, cvregistry::RegistryClient& client, logging::Logger& logger) {
  cvregistry::InitTools(server, client, logger);
  cvregistry::RegisterResources(server, client, logger);
  cvregistry::RegisterResourceTemplates(server, client, logger);
}

AssembledServer assembleServer(logging::Logger& logger) {
  AssembledServer assembled{cvregistry::InitRegistryClient(), NewServer(version::VersionCore)};
  registryInit(*assembled.server, *assembled.client, logger);
  return assembled;
}

}  // namespace app
