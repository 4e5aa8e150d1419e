// Registry routines shared by the tools, resources and resource templates.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/result.h"
#include "json/decode.h"
#include "log/logger.h"
#include "pkg/quillon/cvregistry/registry_client.h"

namespace cvregistry {

// ---- Registry calls: one request, the paged v2 walk, and the uniform log-and-wrap of failures

// Wraps `cause` with `context` ("context: cause") and logs "Error in context: context: cause" at
// error level; without a cause the error is `context` alone, logged as "Error in context".
// `logger` may be null: then nothing is logged.
Error logAndReturnError(logging::Logger* logger, std::string_view context,
                        std::optional<Error> cause = std::nullopt);

// Sends one request to base/apiVersion/path and returns the body of a 200 answer. Any other
// status fails with "error: " and the status line ("error: 404 Not Found"). Failures are returned
// as they are, unlogged: callers wrap them with logAndReturnError.
Result<std::string> sendRegistryCall(RegistryClient& client, std::string_view method, std::string_view path,
                                     logging::Logger& logger, std::string_view apiVersion = "v1");

// One page of a v2 listing.
template <class E>
struct Page {
  std::vector<E> data;
};

// Walks a v2 listing page by page (page[number] 1, 2, …) until a page holds no element, and
// returns every element in order. `path` must already hold a query string.
template <class E>
Result<std::vector<E>> sendPaginatedRegistryCall(RegistryClient& client, std::string_view path,
                                                 logging::Logger& logger) {
  std::vector<E> elements;
  for (int page = 1;; ++page) {
    Result<std::string> body =
        sendRegistryCall(client, "GET", fmt::format("{}&page[number]={}", path, page), logger, "v2");
    if (!body) {
      return logAndReturnError(&logger, fmt::format("calling paginated registry API (page {})", page),
                               body.error());
    }
    Result<Page<E>> decoded = json::decodeRecord<Page<E>>(*body);
    if (!decoded)
      return logAndReturnError(&logger, fmt::format("unmarshalling page {}", page), decoded.error());
    if (decoded->data.empty()) return elements;
    elements.insert(elements.end(), std::make_move_iterator(decoded->data.begin()),
                    std::make_move_iterator(decoded->data.end()));
  }
}

}  // namespace cvregistry

template <class E>
struct json::Fields<cvregistry::Page<E>> {
  static constexpr std::string_view name = "Page";
  static constexpr auto list = std::make_tuple(json::field("data", &cvregistry::Page<E>::data));
};
