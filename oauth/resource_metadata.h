// This server as an OAuth protected resource (RFC 9728): the metadata document that tells clients
// which authorization server issues its tokens, and where that document is served.
#pragma once

#include <string>
#include <vector>

namespace oauth {

struct ProtectedResource {
  std::string resource;  // the canonical URI clients name the server by, "https://mcp.example.com/mcp"
  std::string issuer;
  std::string scope;  // empty: none needed
};

// {"resource":…,"authorization_servers":[issuer],"bearer_methods_supported":["header"]}, with
// "scopes_supported":[scope] when a scope is needed.
std::string metadataDocument(const ProtectedResource& protectedResource);

// The well-known path with the resource's path after it ("/.well-known/oauth-protected-resource/mcp"),
// then the bare one; one path when the resource has none.
std::vector<std::string> metadataPaths(const std::string& resource);

// The first of those paths as an absolute URL on the resource's origin.
std::string metadataUrl(const std::string& resource);

}  // namespace oauth
