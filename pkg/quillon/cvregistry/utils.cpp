#include "pkg/quillon/cvregistry/utils.h"

#include <utility>

namespace cvregistry {

// ---- Registry calls

Error logAndReturnError(logging::Logger* logger, std::string_view context, std::optional<Error> cause) {
  if (!cause) {
    if (logger != nullptr) logger->error("Error in {}", context);
    return makeError(std::string(context));
  }
  Error wrapped = wrapError(context, std::move(*cause));
  if (logger != nullptr) logger->error("Error in {}: {}", context, wrapped.text);
  return wrapped;
}

Result<std::string> sendRegistryCall(RegistryClient& client, std::string_view method, std::string_view path,
                                     logging::Logger& logger, std::string_view apiVersion) {
  std::string url = fmt::format("{}/{}/{}", client.baseUrl(), apiVersion, path);
  logger.debug("Requested URL: {}", url);
  Result<http::Response> response = client.http().send(method, url);
  if (!response) return std::move(response).error();
  if (response->statusCode != 200) return makeError(fmt::format("error: {}", response->status));
  logger.debug("Response status: {}", response->status);
  logger.trace("Response body: {}", response->body);
  return std::move(response->body);
}

}  // namespace cvregistry
