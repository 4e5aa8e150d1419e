// Who may use the MCP endpoint: the DNS-rebinding checks on Host and Origin, and the bearer token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oauth/resource_metadata.h"
#include "oauth/token_checker.h"

namespace httpserver {

struct AccessPolicy {
  bool requireLoopbackHost = true;          // set while the server listens on a loopback address
  std::string listenAddress;                // that address ("127.0.0.2", "::1"): a Host may name it too
  std::string token;                        // empty: no Authorization required
  std::vector<std::string> allowedOrigins;  // besides the loopback ones, compared without regard to case
  // Set instead of `token`: OAuth access tokens, checked by `tokens` (which must outlive the
  // endpoint), with the resource's metadata served.
  std::optional<oauth::ProtectedResource> protectedResource;
  const oauth::TokenChecker* tokens = nullptr;
};

// localhost, 127.0.0.1, [::1] or `listenAddress` (an IP literal, bracketed in `host` when IPv6), with
// or without a port (letter case ignored).
bool isLoopbackHost(std::string_view host, std::string_view listenAddress = {});
// http://localhost, http://127.0.0.1 or http://[::1], with or without a port, or one of `allowed`.
bool isAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed);
// The token of an Authorization header "Bearer <token>" (scheme in any letter case); none for any
// other scheme or an empty token.
std::optional<std::string_view> bearerToken(std::string_view authorization);
// Whether `authorization` is "Bearer <token>"; the token is compared in constant time.
bool bearerTokenMatches(std::string_view authorization, std::string_view token);
// The entries of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> splitOriginList(std::string_view list);

}  // namespace httpserver
