// The Corvane Registry's endpoints as typed calls: one method per kind of request, answering with
// the decoded records. Rendering them as text is the render/ layer's business.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cache/answer_cache.h"
#include "common/async.h"
#include "common/call.h"
#include "common/limits.h"
#include "common/result.h"
#include "httpclient/http_sender.h"
#include "json/decode.h"
#include "log/logged_error.h"
#include "log/logger.h"
#include "registry/module_records.h"
#include "registry/provider_records.h"
#include "registry/url_parts.h"

namespace registry {

// The texts a paged listing fails with when it does not end in time (after the page context).
inline constexpr std::string_view kTooManyPages = "registry listing did not end within 1000 pages";
inline constexpr std::string_view kListingTooLarge = "registry listing larger than 64 MiB";
static_assert(limits::kMaxRegistryPages == 1000, "kTooManyPages names the limit");
static_assert(limits::kMaxRegistryAnswerBytes == std::size_t{64} << 20, "kListingTooLarge names the limit");

// "guides", "functions" and "overview" are listed through the v2 API; every other type through v1.
bool isV2ProviderDataType(std::string_view dataType);

// A registry answer decoded into T. The outer failure is the request's, the inner one the
// decoding's: the tools word the two apart.
template <class T>
using RegistryRead = Result<Result<T>>;

struct ProviderEntry {
  std::string name;
  std::string namespace_;
};

// Each method is a coroutine on the event loop of the coroutine that awaits it, and sends its
// requests for the given call, which must outlive it; string_view arguments must too (callers
// co_await at once). Thread contract: nothing changes after construction; any method may run on
// several event loops at once (the sender and the logger allow it).
class RegistryApi {
 public:
  // `baseUrl` is scheme://host[:port]; trailing slashes are dropped. `sender`, `logger` and
  // `cache` (null: every request goes to the registry) must outlive this object.
  RegistryApi(std::string baseUrl, http::HttpSender& sender, logging::Logger& logger,
              cache::AnswerCache* cache = nullptr);

  // Every registry URL is this, "/", an API version, "/" and a path.
  const std::string& baseUrl() const { return baseUrl_; }

  // ---- Requests

  // Sends one request to base/apiVersion/path and returns the body of a 200 answer. Any other
  // status fails with "error: " and the status line ("error: 404 Not Found"). Failures are
  // returned as they are, unlogged: callers wrap them with logging::logAndReturnError. The HTTP
  // layer bounds the request by the call's deadline and stop and the body by
  // limits::kMaxRegistryAnswerBytes (http::Client::send). With a cache, a GET whose answer
  // `cacheability` says cannot change (or that the registry allows to be kept) may be answered
  // from it.
  Async<Result<std::string>> sendRegistryCall(
      const calls::Call& call, std::string_view method, std::string_view path,
      std::string_view apiVersion = "v1",
      cache::Cacheability cacheability = cache::Cacheability::Changing) const;

  // The same for a path built with its values escaped; a path whose value was refused fails with
  // that refusal, and nothing is sent or logged.
  Async<Result<std::string>> sendRegistryCall(
      const calls::Call& call, std::string_view method, const RegistryPath& path,
      std::string_view apiVersion = "v1",
      cache::Cacheability cacheability = cache::Cacheability::Changing) const;

  // Walks a v2 listing page by page (page[number] 1, 2, …) until a page holds no element, and
  // returns every element in order. `path` must already hold a query string. At most
  // limits::kMaxRegistryPages requests are made, and the page answers held may add up to
  // limits::kMaxRegistryAnswerBytes: a listing that goes on past either fails, with
  // "calling paginated registry API (page N): " and kTooManyPages or kListingTooLarge.
  // Each page is sent with `cacheability`.
  template <class E>
  Async<Result<std::vector<E>>> sendPaginatedRegistryCall(
      const calls::Call& call, std::string_view path,
      cache::Cacheability cacheability = cache::Cacheability::Changing) const;

  // The same for a path built with its values escaped; a refused value fails as page 1 would.
  template <class E>
  Async<Result<std::vector<E>>> sendPaginatedRegistryCall(
      const calls::Call& call, const RegistryPath& path,
      cache::Cacheability cacheability = cache::Cacheability::Changing) const;

  // ---- Providers

  // The provider's latest version number as the v1 registry reports it (may be empty).
  Async<Result<std::string>> getLatestProviderVersion(const calls::Call& call, std::string_view namespace_,
                                                      std::string_view name) const;

  // Every version number of the provider, as the v1 registry lists them (the same request).
  Async<Result<std::vector<std::string>>> getProviderVersions(const calls::Call& call,
                                                              std::string_view namespace_,
                                                              std::string_view name) const;

  // The registry's identifier of the provider version whose number is exactly `version`.
  Async<Result<std::string>> getProviderVersionID(const calls::Call& call, std::string_view namespace_,
                                                  std::string_view name, std::string_view version) const;

  // The contents of the version's overview documents joined with nothing between ("" when none),
  // fetched side by side (up to limits::kMaxOverviewFetches transfers at once) on the call's event
  // loop; the first failure in list order decides.
  Async<Result<std::string>> getProviderOverviewDocs(const calls::Call& call,
                                                     std::string_view providerVersionID) const;

  // One document's content (markdown), as the registry holds it.
  Async<Result<std::string>> getProviderResourceDocs(const calls::Call& call,
                                                     std::string_view providerDocID) const;

  // One document ("provider-docs/ID").
  Async<RegistryRead<ProviderResourceDetails>> getProviderDoc(const calls::Call& call,
                                                              std::string_view providerDocID) const;

  // The v1 provider version with its whole document index ("providers/NS/NAME/VERSION").
  // Its documents view the parsed answer, kept with them.
  Async<RegistryRead<json::Parsed<ProviderDocs>>> getProviderVersionDocs(const calls::Call& call,
                                                                         std::string_view namespace_,
                                                                         std::string_view name,
                                                                         std::string_view version) const;

  // The v2 listing of one document category of a provider version, all pages.
  Async<Result<std::vector<ProviderDocData>>> listProviderDocs(const calls::Call& call,
                                                               std::string_view providerVersionID,
                                                               std::string_view dataType) const;

  // The providers of one tier ("official", "partner") on the first page of the v2 listing.
  Async<Result<std::vector<ProviderEntry>>> getProviderList(const calls::Call& call,
                                                            std::string_view tier) const;

  // ---- Modules

  // The v1 module search ("modules/search?q='QUERY'&offset=N", the query escaped as a query
  // value), or the plain listing "modules?offset=N" when `query` is empty. A failed request is
  // wrapped with "getting module(s) for: QUERY, call error", a failed decoding with
  // "unmarshalling modules".
  Async<RegistryRead<json::Parsed<CorvaneModules>>> searchModules(const calls::Call& call,
                                                                  std::string_view query,
                                                                  int32_t offset) const;

  // The v1 lookup "modules/ID?offset=N"; the ID's four parts are escaped one by one, the slashes
  // between them kept. A failed request is wrapped with "getting module details for: ID", a failed
  // decoding with "unmarshalling module details".
  Async<RegistryRead<CorvaneModuleVersionDetails>> getModuleDetails(const calls::Call& call,
                                                                    std::string_view moduleID,
                                                                    int32_t offset) const;

 private:
  // The v1 provider lookup both methods above read.
  Async<Result<ProviderVersionLatest>> getProviderLatest(const calls::Call& call, std::string_view namespace_,
                                                         std::string_view name) const;

  std::string baseUrl_;
  std::string shownBaseUrl_;  // as log lines show it: the password hidden
  http::HttpSender& sender_;
  logging::Logger& logger_;
  cache::AnswerCache* cache_;
};

template <class E>
Async<Result<std::vector<E>>> RegistryApi::sendPaginatedRegistryCall(const calls::Call& call,
                                                                     std::string_view path,
                                                                     cache::Cacheability cacheability) const {
  std::vector<E> elements;
  size_t heldBytes = 0;
  for (int page = 1;; ++page) {
    auto pageContext = [&] { return fmt::format("calling paginated registry API (page {})", page); };
    Result<std::string> body = co_await sendRegistryCall(
        call, "GET", fmt::format("{}&page[number]={}", path, page), "v2", cacheability);
    if (!body) co_return logging::logAndReturnError(&logger_, call, pageContext(), body.error());
    heldBytes += body->size();
    if (heldBytes > limits::kMaxRegistryAnswerBytes) {
      co_return logging::logAndReturnError(&logger_, call, pageContext(),
                                           makeError(std::string(kListingTooLarge)));
    }
    Result<Page<E>> decoded = json::decodeRecord<Page<E>>(*body);
    if (!decoded) {
      co_return logging::logAndReturnError(&logger_, call, fmt::format("unmarshalling page {}", page),
                                           decoded.error());
    }
    if (decoded->data.empty()) co_return std::move(elements);
    if (page == limits::kMaxRegistryPages) {
      co_return logging::logAndReturnError(&logger_, call, pageContext(),
                                           makeError(std::string(kTooManyPages)));
    }
    elements.insert(elements.end(), std::make_move_iterator(decoded->data.begin()),
                    std::make_move_iterator(decoded->data.end()));
  }
}

template <class E>
Async<Result<std::vector<E>>> RegistryApi::sendPaginatedRegistryCall(const calls::Call& call,
                                                                     const RegistryPath& path,
                                                                     cache::Cacheability cacheability) const {
  if (!path.ok()) {
    co_return logging::logAndReturnError(&logger_, call, "calling paginated registry API (page 1)",
                                         path.error());
  }
  co_return co_await sendPaginatedRegistryCall<E>(call, std::string_view(path.text()), cacheability);
}

}  // namespace registry
