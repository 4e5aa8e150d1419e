#include "registry/registry_client.h"

#include <cstdlib>
#include <utility>

namespace registry {

RegistryClient::RegistryClient(std::string baseUrl, logging::Logger& logger, http::ClientOptions options)
    : http_(std::move(options)), api_(std::move(baseUrl), http_, logger) {}

std::string registryBaseUrl() {
  const char* configured = std::getenv("CORVANE_REGISTRY_URL");
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(kDefaultRegistryUrl);
}

std::unique_ptr<RegistryClient> initRegistryClient(logging::Logger& logger) {
  return std::make_unique<RegistryClient>(registryBaseUrl(), logger);
}

}  // namespace registry
