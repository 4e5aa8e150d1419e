/*
 * Settles on one registry base address and builds the client around it. The address is read from
 * the environment and checked before anything is constructed, so a refused one yields its error
 * and no client.
 */
#include "registry/registry_client.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "registry/registry_url.h"

namespace registry {

// api_ keeps a reference to http_ and the raw pointer taken from cache_, so the class declares it
// after both: it is then built last and destroyed first.
RegistryClient::RegistryClient(std::string baseUrl, logging::Logger& logger, http::ClientOptions options,
                               std::unique_ptr<cache::AnswerCache> cache)
    : http_(std::move(options)),
      cache_(std::move(cache)),
      api_(std::move(baseUrl), http_, logger, cache_.get()) {}

Result<std::string> registryBaseUrl() {
  const char* configured = std::getenv(kRegistryUrlVariable);
  if (configured == nullptr || *configured == '\0') return std::string(kDefaultRegistryUrl);
  return checkRegistryUrl(configured);
}

Result<std::unique_ptr<RegistryClient>> initRegistryClient(logging::Logger& logger,
                                                           std::unique_ptr<cache::AnswerCache> cache) {
  Result<std::string> baseUrl = registryBaseUrl();
  if (!baseUrl) return std::move(baseUrl).error();
  return std::make_unique<RegistryClient>(std::move(*baseUrl), logger, http::ClientOptions{},
                                          std::move(cache));
}

}  // namespace registry
