/*
 * Keeps one issuer's signing keys in memory and fetches them on demand. keysFor() decides under
 * the mutex whether the kept keys will do, whether a recent failure is answered again, or whether
 * to wait or fetch; the one caller that fetches runs fetch(), which asks jwksUri() for the address
 * of the key set, and hands the outcome to settle(). settle() stores it and wakes the waiters, who
 * then read the shared state through current(). The mutex is never held across a co_await, so a
 * slow issuer does not block other callers on it.
 */
#include "oauth/issuer_keys.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/limits.h"
#include "json/document.h"
#include "oauth/web_url.h"

namespace oauth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAuthorizationServerPath = "/.well-known/oauth-authorization-server";
constexpr std::string_view kOpenIdPath = "/.well-known/openid-configuration";

std::string_view stringMember(simdjson::dom::element object, std::string_view name) {
  std::string_view text;
  if (object[name].get_string().get(text) != simdjson::SUCCESS) return {};
  return text;
}

}  // namespace

// Trailing slashes are dropped before the parts are joined: the path "/tenant/" becomes "/tenant"
// and gives the two well-known paths with "/tenant" behind them, then
// "/tenant/.well-known/openid-configuration". An issuer that readWebUrl() refuses gives no URLs,
// and jwksUri() then fails without sending anything.
std::vector<std::string> discoveryUrls(std::string_view issuer) {
  Result<WebUrl> url = readWebUrl(issuer);
  if (!url) return {};
  std::string origin = url->scheme + "://" + url->authority;
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::vector<std::string> urls = {origin + std::string(kAuthorizationServerPath) + path,
                                   origin + std::string(kOpenIdPath) + path};
  if (!path.empty()) urls.push_back(origin + path + std::string(kOpenIdPath));
  return urls;
}

IssuerKeys::IssuerKeys(http::HttpSender& sender, std::string issuer, logging::Logger& logger)
    : sender_(sender), issuer_(std::move(issuer)), logger_(logger) {}

// Kept keys win over a stored failure, so a failed refetch still answers with the older set. With
// neither, a waiter's timer ran out before the fetch settled, hence the fallback text.
Result<std::shared_ptr<const KeySet>> IssuerKeys::current() const {
  if (keys_) return keys_;
  return makeError(failure_.empty() ? std::string("the signing keys were not fetched in time") : failure_);
}

Async<Result<std::shared_ptr<const KeySet>>> IssuerKeys::keysFor(std::string kid) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const Clock::time_point now = Clock::now();
  std::shared_ptr<asio::steady_timer> wake;
  {
    std::lock_guard lock(mutex_);
    if (keys_ && (kid.empty() || keys_->find(kid) != nullptr)) co_return keys_;
    if (keys_ && refetchedAt_ && now - *refetchedAt_ < limits::kSigningKeysRefetchInterval) co_return keys_;
    if (!keys_ && !fetching_ && failedAt_ && now - *failedAt_ < limits::kIssuerRetryDelay)
      co_return current();
    if (fetching_) {
      // Woken when the fetch settles; the expiry only guards against a fetch that never does.
      wake = std::make_shared<asio::steady_timer>(executor, now + 2 * limits::kIssuerFetchLimit);
      waiting_.push_back(wake);
    } else {
      fetching_ = true;
      // Counted from the start of the refetch and whatever its outcome, so a run of unknown kids
      // cannot cause one request after another to the issuer.
      if (keys_) refetchedAt_ = now;
    }
  }
  if (wake) {
    // settle() moves the expiry, which cancels a pending wait with an error; it is redirected here
    // so that a normal wake does not throw.
    boost::system::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(mutex_);
    co_return current();
  }
  Result<KeySet> fetched = co_await fetch();
  settle(std::move(fetched));
  std::lock_guard lock(mutex_);
  co_return current();
}

void IssuerKeys::settle(Result<KeySet> fetched) {
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(mutex_);
    fetching_ = false;
    if (fetched) {
      keys_ = std::make_shared<const KeySet>(std::move(*fetched));
      failedAt_.reset();
      failure_.clear();
    } else {
      failedAt_ = Clock::now();
      failure_ = fetched.error().text;
    }
    woken.swap(waiting_);
  }
  if (!fetched)
    logger_.error("oauth: cannot fetch the signing keys of {}: {}", issuer_, fetched.error().text);
  // Each timer is touched on its own loop only; an expiry in the past also ends a wait not yet begun.
  for (const std::shared_ptr<asio::steady_timer>& timer : woken) {
    asio::post(timer->get_executor(), [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  }
}

Async<Result<std::string>> IssuerKeys::jwksUri(const calls::Call& call) const {
  for (const std::string& url : discoveryUrls(issuer_)) {
    Result<http::Response> answer = co_await sender_.send(call, "GET", url);
    if (!answer) co_return std::move(answer).error();
    if (answer->statusCode != 200) continue;  // the next way of discovery
    Result<json::Document> document = json::Document::parse(answer->body);
    if (!document) co_return wrapError(fmt::format("metadata at {}", url), std::move(document).error());
    // Compared with the configured text as it stands, trailing slash included, although
    // discoveryUrls() strips it.
    if (stringMember(document->root(), "issuer") != issuer_) {
      co_return makeError(fmt::format("metadata at {} names another issuer", url));
    }
    std::string uri(stringMember(document->root(), "jwks_uri"));
    if (uri.empty()) co_return makeError(fmt::format("metadata at {} has no jwks_uri", url));
    Status secure = requireHttpsOffLoopback(uri, "jwks_uri");
    if (!secure) co_return std::move(secure).error();
    co_return uri;
  }
  co_return makeError("the issuer serves no authorization server metadata");
}

Async<Result<KeySet>> IssuerKeys::fetch() const {
  // Both requests share this one call, so its deadline covers discovery and key set together.
  const calls::Call call(std::string(), calls::Clock::now() + limits::kIssuerFetchLimit);
  Result<std::string> uri = co_await jwksUri(call);
  if (!uri) co_return std::move(uri).error();
  Result<http::Response> answer = co_await sender_.send(call, "GET", *uri);
  if (!answer) co_return std::move(answer).error();
  if (answer->statusCode != 200) co_return makeError(fmt::format("{}: {}", *uri, answer->status));
  Result<KeySet> keys = readKeySet(answer->body);
  if (!keys) co_return wrapError(*uri, std::move(keys).error());
  // An empty set counts as a failure, so settle() leaves earlier keys in place instead of
  // replacing them with nothing.
  if (keys->keys().empty()) co_return makeError(fmt::format("{}: no key this server can verify with", *uri));
  co_return std::move(*keys);
}

}  // namespace oauth
