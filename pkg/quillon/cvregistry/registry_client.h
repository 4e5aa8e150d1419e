// The registry HTTP client: the process's HTTP client plus the registry base address.
#pragma once

#include <memory>
#include <string>

#include "httpclient/http_client.h"

namespace cvregistry {

inline constexpr std::string_view kDefaultRegistryUrl = "https://registry.corvane.io";

class RegistryClient {
 public:
  // `baseUrl` is scheme://host[:port]; trailing slashes are dropped.
  explicit RegistryClient(std::string baseUrl, http::ClientOptions options = {});

  // Every registry URL is this, "/", an API version, "/" and a path.
  const std::string& baseUrl() const { return baseUrl_; }
  http::Client& http() { return http_; }

 private:
  std::string baseUrl_;
  http::Client http_;
};

// The base address: CORVANE_REGISTRY_URL when set and not empty (a mirror or a test registry,
// plain http allowed), else kDefaultRegistryUrl.
std::string registryBaseUrl();

// Makes the process's one registry client. Call it once during start-up, before any thread
// sends a request; the caller owns the client and keeps it alive until the process ends.
std::unique_ptr<RegistryClient> InitRegistryClient();

}  // namespace cvregistry
