// The process's registry client: its HTTP client and the registry API that sends through it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cache/answer_cache.h"
#include "common/result.h"
#include "httpclient/http_client.h"
#include "log/logger.h"
#include "registry/registry_api.h"

namespace registry {

inline constexpr std::string_view kDefaultRegistryUrl = "https://registry.corvane.io";

// Thread contract: after construction only read, from any event loop (see RegistryApi, http::Client).
class RegistryClient {
 public:
  // `baseUrl` is scheme://host[:port]; trailing slashes are dropped. `logger` must outlive it.
  // Without a cache every request goes to the registry.
  RegistryClient(std::string baseUrl, logging::Logger& logger, http::ClientOptions options = {},
                 std::unique_ptr<cache::AnswerCache> cache = nullptr);

  const RegistryApi& api() const { return api_; }

 private:
  http::Client http_;
  std::unique_ptr<cache::AnswerCache> cache_;
  RegistryApi api_;
};

// The base address: CORVANE_REGISTRY_URL when set and not empty (a mirror or a test registry,
// plain http allowed), checked by checkRegistryUrl, else kDefaultRegistryUrl.
Result<std::string> registryBaseUrl();

// Makes the process's one registry client, or fails on an invalid CORVANE_REGISTRY_URL. Call it
// once during start-up, before any thread sends a request; the caller owns the client and keeps it
// alive until the process ends.
Result<std::unique_ptr<RegistryClient>> initRegistryClient(
    logging::Logger& logger, std::unique_ptr<cache::AnswerCache> cache = nullptr);

}  // namespace registry
