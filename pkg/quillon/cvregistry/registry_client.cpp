/*
 * Sets up the registry client, taking its base address from the environment or the default and
 * trimming trailing slashes.
 */
#include "pkg/quillon/cvregistry/registry_client.h"

#include <cstdlib>
#include <utility>

namespace cvregistry {

// An address of slashes alone ends up empty; the emptiness test keeps back() from being called
// then.
RegistryClient::RegistryClient(std::string baseUrl, http::ClientOptions options)
    : baseUrl_(std::move(baseUrl)), http_(std::move(options)) {
  while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

std::string registryBaseUrl() {
  const char* configured = std::getenv("CORVANE_REGISTRY_URL");
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(kDefaultRegistryUrl);
}

std::unique_ptr<RegistryClient> InitRegistryClient() {
  return std::make_unique<RegistryClient>(registryBaseUrl());
}

}  // namespace cvregistry
