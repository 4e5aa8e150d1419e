/*
 * Sends requests to the registry and turns the answers into typed records. A method builds a
 * RegistryPath, which may carry an error of its own, and hands it to sendRegistryCall, which joins
 * the URL, goes through the cache for GET requests when there is one, and yields the body for
 * status 200 alone. The method then decodes that body. Methods returning Result fold request and
 * decoding failures into one error, while those returning RegistryRead keep them apart, the
 * request in the outer result and the decoding in the inner one.
 */
#include "registry/registry_api.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "httpclient/redacted_url.h"

namespace registry {

using logging::logAndReturnError;

namespace {

// Decodes a fetched body; a failed request stays the outer failure.
template <class T>
RegistryRead<T> decodeAnswer(Result<std::string> body) {
  // An Error returned here fills the outer result. A decoding failure from the next line arrives
  // as a good outer result holding a failed inner one, which getProviderResourceDocs tells apart
  // with !details and !*details.
  if (!body) return std::move(body).error();
  return json::decodeRecordConsuming<T>(std::move(*body));
}

// The overview documents of one call, fetched side by side on its loop: their IDs, their contents
// as they arrive, and the wake-up of the waiting call when the last fetcher is done.
// Thread contract: one event loop.
struct OverviewFetches {
  explicit OverviewFetches(const boost::asio::any_io_executor& executor)
      : allDone(executor, boost::asio::steady_timer::time_point::max()) {}

  // Filled before the fetchers start and left alone afterwards: a running fetch holds a view of
  // its entry, which a reallocation would leave dangling.
  std::vector<std::string> ids;
  // Slot i belongs to ids[i], so the contents keep the list order however the answers arrive. A
  // slot is empty until its fetch has ended.
  std::vector<std::optional<Result<std::string>>> contents;
  size_t next = 0;
  size_t fetchers = 0;  // still running
  // The first exception thrown by a fetcher; ordinary failed lookups are stored in contents
  // instead.
  std::exception_ptr failure;
  boost::asio::steady_timer allDone;  // never expires: cancelled by the last fetcher
};

// One fetcher: takes the next document until none is left.
Async<void> fetchOverviewDocuments(const RegistryApi& api, const calls::Call& call,
                                   std::shared_ptr<OverviewFetches> fetches) {
  // There is no suspension between this test and the increment of next, so on one event loop two
  // fetchers cannot take the same document.
  while (fetches->next < fetches->ids.size()) {
    size_t i = fetches->next++;
    // A failed result is stored like a good one and the fetcher goes on; an exception ends this
    // fetcher and reaches its completion handler.
    fetches->contents[i] = co_await api.getProviderResourceDocs(call, fetches->ids[i]);
  }
}

// Whether a module ID has all four parts, the version not empty; a shorter one asks for the latest.
bool namesOneModuleVersion(std::string_view moduleID) {
  // Steps past three slashes and asks whether anything follows. "ns/name/provider/1.0.0" leaves at
  // at 17 of 22 and passes; "ns/name/provider/" leaves it at 17 of 17 and fails;
  // "ns/name/provider" fails at the third search.
  size_t at = 0;
  for (int slash = 0; slash < 3; ++slash) {
    at = moduleID.find('/', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return at < moduleID.size();
}

}  // namespace

// An exact, case-sensitive match: "Guides" and "resources" both give false.
bool isV2ProviderDataType(std::string_view dataType) {
  return dataType == "guides" || dataType == "functions" || dataType == "overview";
}

// Trims every trailing slash from the base, because sendRegistryCall puts its own slash after it.
// The sender and logger are held by reference and must outlive this object; a null cache means
// that requests go straight to the sender.
RegistryApi::RegistryApi(std::string baseUrl, http::HttpSender& sender, logging::Logger& logger,
                         cache::AnswerCache* cache)
    : baseUrl_(std::move(baseUrl)), sender_(sender), logger_(logger), cache_(cache) {
  while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
  // Made after the trimming, so the logged URL has the same form as the one requested. Log lines
  // use this text in place of baseUrl_.
  shownBaseUrl_ = http::redactedUrl(baseUrl_);
}

// ---- Requests

Async<Result<std::string>> RegistryApi::sendRegistryCall(const calls::Call& call, std::string_view method,
                                                         std::string_view path, std::string_view apiVersion,
                                                         cache::Cacheability cacheability) const {
  // With version v1 and path providers/foo/bar this gives the base followed by
  // /v1/providers/foo/bar. The path must already be encoded and must not begin with a slash.
  std::string url = fmt::format("{}/{}/{}", baseUrl_, apiVersion, path);
  logger_.debug(call, "Requested URL: {}/{}/{}", shownBaseUrl_, apiVersion, path);
  // Optional because the result comes from one of two branches and is built in place there.
  std::optional<Result<http::Response>> answered;
  if (cache_ != nullptr && method == "GET") {
    // Captures by reference, which holds because this coroutine's frame keeps call, method and url
    // in place while it awaits the cache. For the same reason url is not moved: it is also the
    // argument that names the answer to the cache.
    const cache::Fetch fetch = [&]() { return sender_.send(call, method, url); };
    answered.emplace(co_await cache_->fetch(call, url, cacheability, fetch));
  } else {
    answered.emplace(co_await sender_.send(call, method, std::move(url)));
  }
  Result<http::Response>& response = *answered;
  if (!response) co_return std::move(response).error();
  // Every status but 200 is a failure, other 2xx codes included. registryAnsweredNotFound compares
  // this wording in full ("error: 404 Not Found"), so a change here must be made there too.
  if (response->statusCode != 200) co_return makeError(fmt::format("error: {}", response->status));
  logger_.debug(call, "Response status: {}", response->status);
  // Bodies can be long, so they are logged at trace level, below the status line.
  logger_.trace(call, "Response body: {}", response->body);
  co_return std::move(response->body);
}

Async<Result<std::string>> RegistryApi::sendRegistryCall(const calls::Call& call, std::string_view method,
                                                         const RegistryPath& path,
                                                         std::string_view apiVersion,
                                                         cache::Cacheability cacheability) const {
  // Lets callers pass a freshly built path without checking it: a path that could not be built
  // ends here and no request is sent.
  if (!path.ok()) co_return path.error();
  // The explicit string_view selects the other overload. The text belongs to path, which must stay
  // alive until the request has ended.
  co_return co_await sendRegistryCall(call, method, std::string_view(path.text()), apiVersion, cacheability);
}

// ---- Providers

Async<Result<ProviderVersionLatest>> RegistryApi::getProviderLatest(const calls::Call& call,
                                                                    std::string_view namespace_,
                                                                    std::string_view name) const {
  // Names no API version or cacheability, so the defaults of the declaration apply.
  Result<std::string> body = co_await sendRegistryCall(
      call, "GET", RegistryPath("providers/", Segment{namespace_}, "/", Segment{name}));
  // The request's error goes in as the cause, which is how resolveProviderDetails can still find a
  // 404 beneath this context.
  if (!body) co_return logAndReturnError(&logger_, call, "latest provider version API request", body.error());
  Result<ProviderVersionLatest> latest = json::decodeRecord<ProviderVersionLatest>(*body);
  if (!latest) {
    co_return logAndReturnError(&logger_, call, "provider versions request unmarshalling", latest.error());
  }
  co_return std::move(latest);
}

Async<Result<std::string>> RegistryApi::getLatestProviderVersion(const calls::Call& call,
                                                                 std::string_view namespace_,
                                                                 std::string_view name) const {
  Result<ProviderVersionLatest> latest = co_await getProviderLatest(call, namespace_, name);
  // Already logged by getProviderLatest, so it is passed on without another log line or wrapper.
  if (!latest) co_return std::move(latest).error();
  logger_.debug(call, "Fetched latest provider version: {}", latest->version);
  co_return std::move(latest->version);
}

Async<Result<std::vector<std::string>>> RegistryApi::getProviderVersions(const calls::Call& call,
                                                                         std::string_view namespace_,
                                                                         std::string_view name) const {
  // Sends the same request as getLatestProviderVersion and takes another field of the answer.
  Result<ProviderVersionLatest> latest = co_await getProviderLatest(call, namespace_, name);
  if (!latest) co_return std::move(latest).error();
  co_return std::move(latest->versions);
}

Async<Result<std::string>> RegistryApi::getProviderVersionID(const calls::Call& call,
                                                             std::string_view namespace_,
                                                             std::string_view name,
                                                             std::string_view version) const {
  Result<std::string> body = co_await sendRegistryCall(
      call, "GET",
      RegistryPath("providers/", Segment{namespace_}, "/", Segment{name}, "?include=provider-versions"),
      "v2");
  if (!body) co_return logAndReturnError(&logger_, call, "provider version ID request", body.error());
  Result<ProviderVersionList> versions = json::decodeRecord<ProviderVersionList>(*body);
  if (!versions) {
    co_return logAndReturnError(&logger_, call, "provider version ID request unmarshalling",
                                versions.error());
  }
  // Walks the versions in the order of the answer and stops at the first match.
  for (ProviderVersionIncluded& entry : versions->included) {
    // An exact text comparison: "v1.2.3" does not match an entry "1.2.3", so the version must be
    // spelled as the registry spells it. Moving the id out is fine because the list is dropped on
    // return.
    if (entry.attributes.version == version) co_return std::move(entry.id);
  }
  // The request itself worked, so this is built as a missing error and not as a failed call.
  co_return makeMissingError(fmt::format("provider version {} not found", version));
}

Async<Result<std::string>> RegistryApi::getProviderOverviewDocs(const calls::Call& call,
                                                                std::string_view providerVersionID) const {
  // Tied to one provider version ID, so the answer is requested as Immutable; the documents
  // fetched below are as well.
  Result<std::string> body = co_await sendRegistryCall(
      call, "GET",
      RegistryPath("provider-docs?filter[provider-version]=", QueryValue{providerVersionID},
                   "&filter[category]=overview&filter[slug]=index"),
      "v2", cache::Cacheability::Immutable);
  if (!body) co_return logAndReturnError(&logger_, call, "getting provider docs overview", body.error());
  Result<ProviderOverviewStruct> overview = json::decodeRecord<ProviderOverviewStruct>(*body);
  if (!overview) {
    co_return logAndReturnError(&logger_, call, "getting provider docs request unmarshalling",
                                overview.error());
  }
  // Fetched side by side by a few fetchers on this loop; the first failure in list order decides.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Shared by this call, the fetchers and their completion handlers, so the state lasts until the
  // last of them lets go.
  auto fetches = std::make_shared<OverviewFetches>(executor);
  for (ProviderDocData& doc : overview->data) fetches->ids.push_back(std::move(doc.id));
  // The slots exist before a fetcher starts, so writing contents[i] never resizes the vector.
  fetches->contents.resize(fetches->ids.size());
  // No more fetchers than documents. With an empty list this is 0: nothing is spawned, the wait is
  // skipped and the result is an empty text.
  fetches->fetchers = std::min(fetches->ids.size(), limits::kMaxOverviewFetches);
  // count is a copy because the completion handlers lower fetchers; the loop's bound must not move
  // with it.
  for (size_t i = 0, count = fetches->fetchers; i < count; ++i) {
    boost::asio::co_spawn(executor, fetchOverviewDocuments(*this, call, fetches),
                          [fetches](std::exception_ptr thrown) {
                            // Keeps the first exception and drops later ones. thrown is null when
                            // a fetcher ended normally.
                            if (thrown && !fetches->failure) fetches->failure = thrown;
                            // Cancelling the timer is the wake-up signal, sent when the last
                            // fetcher has ended.
                            if (--fetches->fetchers == 0) fetches->allDone.cancel();
                          });
  }
  boost::system::error_code woken;
  // The count is tested before waiting, since a cancel with no wait pending wakes nobody, and
  // tested again after each wake-up.
  while (fetches->fetchers > 0) {
    // A cancelled wait ends with an error code; redirect_error puts it in woken, where co_await
    // would otherwise throw it.
    co_await fetches->allDone.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
  }
  // Rethrown after all fetchers have ended, so none is still running when the exception leaves.
  if (fetches->failure) std::rethrow_exception(fetches->failure);
  std::string text;
  // With no exception recorded, the fetchers went on until the list was used up, so every slot
  // holds a result and *content can be read.
  for (std::optional<Result<std::string>>& content : fetches->contents) {
    if (!*content) {
      co_return logAndReturnError(&logger_, call, "getting provider resource docs looping", content->error());
    }
    // Joined in list order with nothing put between two documents.
    text.append(**content);
  }
  co_return std::move(text);
}

Async<Result<std::string>> RegistryApi::getProviderResourceDocs(const calls::Call& call,
                                                                std::string_view providerDocID) const {
  RegistryRead<ProviderResourceDetails> details = co_await getProviderDoc(call, providerDocID);
  // The trailing blank belongs to the phrase: it stands before the colon in the error text.
  if (!details) {
    co_return logAndReturnError(&logger_, call, "Error getting provider resource docs ", details.error());
  }
  // The outer result is good here, so the request worked and the answer could not be decoded.
  if (!*details) {
    co_return logAndReturnError(&logger_, call, "Error unmarshalling provider resource docs",
                                details->error());
  }
  co_return std::move((*details)->data.attributes.content);
}

Async<RegistryRead<ProviderResourceDetails>> RegistryApi::getProviderDoc(
    const calls::Call& call, std::string_view providerDocID) const {
  // Neither failure is logged or wrapped here; that is left to the caller, as
  // getProviderResourceDocs does.
  co_return decodeAnswer<ProviderResourceDetails>(
      co_await sendRegistryCall(call, "GET", RegistryPath("provider-docs/", Segment{providerDocID}), "v2",
                                cache::Cacheability::Immutable));
}

// The documents in the result are views, so the caller must keep the returned json::Parsed value
// while reading them.
Async<RegistryRead<json::Parsed<ProviderDocs>>> RegistryApi::getProviderVersionDocs(
    const calls::Call& call, std::string_view namespace_, std::string_view name,
    std::string_view version) const {
  Result<std::string> body = co_await sendRegistryCall(
      call, "GET", RegistryPath("providers/", Segment{namespace_}, "/", Segment{name}, "/", Segment{version}),
      "v1", cache::Cacheability::Immutable);
  if (!body) co_return std::move(body).error();
  co_return json::decodeParsed<ProviderDocs>(*body);
}

Async<Result<std::vector<ProviderDocData>>> RegistryApi::listProviderDocs(const calls::Call& call,
                                                                          std::string_view providerVersionID,
                                                                          std::string_view dataType) const {
  // Gathers the listing through sendPaginatedRegistryCall, so the path carries the filters and no
  // page parameter.
  co_return co_await sendPaginatedRegistryCall<ProviderDocData>(
      call,
      RegistryPath("provider-docs?filter[provider-version]=", QueryValue{providerVersionID},
                   "&filter[category]=", QueryValue{dataType}, "&filter[language]=cvl"),
      cache::Cacheability::Immutable);
}

Async<Result<std::vector<ProviderEntry>>> RegistryApi::getProviderList(const calls::Call& call,
                                                                       std::string_view tier) const {
  Result<std::string> body =
      co_await sendRegistryCall(call, "GET", RegistryPath("providers?filter[tier]=", QueryValue{tier}), "v2");
  if (!body) {
    // The tier goes into the context, so the log tells which listing failed.
    co_return logAndReturnError(&logger_, call, fmt::format("{} provider API request", tier), body.error());
  }
  Result<ProviderList> list = json::decodeRecord<ProviderList>(*body);
  if (!list) {
    co_return logAndReturnError(&logger_, call, fmt::format("{} providers request unmarshalling", tier),
                                list.error());
  }
  std::vector<ProviderEntry> providers;
  providers.reserve(list->data.size());
  for (ProviderData& provider : list->data) {
    // Filled by position, name first and then namespace. Both are text, so a swapped order would
    // still compile.
    providers.push_back({std::move(provider.attributes.name), std::move(provider.attributes.namespace_)});
  }
  co_return std::move(providers);
}

// ---- Modules

Async<RegistryRead<json::Parsed<CorvaneModules>>> RegistryApi::searchModules(const calls::Call& call,
                                                                             std::string_view query,
                                                                             int32_t offset) const {
  // An empty query lists modules and any other searches. The query "vpc" with offset 15 gives
  // modules/search?q='vpc'&offset=15, the quotes being part of the parameter.
  const RegistryPath path = query.empty()
                                ? RegistryPath("modules?offset=", offset)
                                : RegistryPath("modules/search?q='", QueryValue{query}, "'&offset=", offset);
  Result<std::string> body = co_await sendRegistryCall(call, "GET", path);
  if (!body) {
    co_return wrapError(fmt::format("getting module(s) for: {}, call error", query), std::move(body).error());
  }
  Result<json::Parsed<CorvaneModules>> modules = json::decodeParsed<CorvaneModules>(*body);
  if (!modules) {
    // The explicit Result type puts this error in the inner result; a bare Error would land in the
    // outer one and look like a failed request.
    co_return Result<json::Parsed<CorvaneModules>>(
        wrapError("unmarshalling modules", std::move(modules).error()));
  }
  co_return std::move(modules);
}

Async<RegistryRead<CorvaneModuleVersionDetails>> RegistryApi::getModuleDetails(const calls::Call& call,
                                                                               std::string_view moduleID,
                                                                               int32_t offset) const {
  // An ID with a version names fixed content; without one the answer follows the latest version
  // and must be able to change.
  const cache::Cacheability cacheability =
      namesOneModuleVersion(moduleID) ? cache::Cacheability::Immutable : cache::Cacheability::Changing;
  // ModuleIDPath stands in for Segment because the ID contains slashes that separate its parts.
  Result<std::string> body = co_await sendRegistryCall(
      call, "GET", RegistryPath("modules/", ModuleIDPath{moduleID}, "?offset=", offset), "v1", cacheability);
  if (!body) {
    co_return wrapError(fmt::format("getting module details for: {}", moduleID), std::move(body).error());
  }
  Result<CorvaneModuleVersionDetails> details = json::decodeRecord<CorvaneModuleVersionDetails>(*body);
  if (!details) {
    // Wrapped in a Result so that it becomes the inner failure, as in searchModules.
    co_return Result<CorvaneModuleVersionDetails>(
        wrapError("unmarshalling module details", std::move(details).error()));
  }
  co_return std::move(details);
}

}  // namespace registry
