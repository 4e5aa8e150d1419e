/*
 * Writes the metadata document and derives its addresses from the resource URI. metadataUrl()
 * takes the first entry of metadataPaths(), so the URL given out and the list of paths cannot
 * drift apart.
 */
#include "oauth/resource_metadata.h"

#include "json/writer.h"
#include "oauth/web_url.h"

namespace oauth {

namespace {

constexpr std::string_view kWellKnownPath = "/.well-known/oauth-protected-resource";

}  // namespace

std::string metadataDocument(const ProtectedResource& protectedResource) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject()
      .key("resource")
      .string(protectedResource.resource)
      .key("authorization_servers")
      .beginArray()
      .string(protectedResource.issuer)
      .endArray()
      .key("bearer_methods_supported")
      .beginArray()
      .string("header")
      .endArray();
  if (!protectedResource.scope.empty()) {
    writer.key("scopes_supported").beginArray().string(protectedResource.scope).endArray();
  }
  writer.endObject();
  return out;
}

std::vector<std::string> metadataPaths(const std::string& resource) {
  Result<WebUrl> url = readWebUrl(resource);
  std::string path = url ? url->path : std::string();
  // Without this, a resource whose path is just "/" would get the well-known path twice, once with
  // a slash behind it.
  if (path == "/") path.clear();
  std::vector<std::string> paths;
  if (!path.empty()) paths.push_back(std::string(kWellKnownPath) + path);
  paths.emplace_back(kWellKnownPath);
  return paths;
}

std::string metadataUrl(const std::string& resource) {
  Result<WebUrl> url = readWebUrl(resource);
  if (!url) return {};
  // The bare path is in the list whatever the resource, so front() has an entry to return.
  return url->scheme + "://" + url->authority + metadataPaths(resource).front();
}

}  // namespace oauth
