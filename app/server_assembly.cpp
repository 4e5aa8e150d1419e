/*
 * Creates the registry client and the MCP server and ties them together. assembleServer makes the
 * client first, since the tools and resources that registryInit registers all work through its
 * API, and returns both as one object that owns them.
 */
#include "app/server_assembly.h"

#include "resources/provider_details.h"
#include "resources/provider_lists.h"
#include "resources/readable_links.h"
#include "tools/init_tools.h"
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
  // extra was taken by value, so its options can be moved out rather than copied.
  options.insert(options.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return std::make_unique<mcp::ProtocolServer>(kServerName, std::string(version), std::move(options));
}

void registryInit(mcp::ProtocolServer& server, const registry::RegistryApi& api, logging::Logger& logger) {
  tools::initTools(server, api, logger);
  resources::registerResources(server, api, logger);
  resources::registerResourceTemplates(server, api, logger);
  resources::registerReadableLinkTemplates(server, api, logger);
}

Result<AssembledServer> assembleServer(logging::Logger& logger, const cache::CacheSetting& cacheSetting) {
  Result<std::unique_ptr<registry::RegistryClient>> client =
      registry::initRegistryClient(logger, cache::makeAnswerCache(cacheSetting, logger));
  if (!client) return std::move(client).error();
  // Both parts sit on the heap, so moving the pair to the caller leaves the client where the
  // registered handlers refer to it.
  AssembledServer assembled{std::move(*client), NewServer(version::VersionCore)};
  registryInit(*assembled.server, assembled.client->api(), logger);
  return assembled;
}

}  // namespace app
