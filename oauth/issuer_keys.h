// The issuer's signing keys as this server keeps them: found through the issuer's metadata
// (RFC 8414, else OpenID discovery), fetched at first use, fetched again for a key id they lack.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/result.h"
#include "httpclient/http_sender.h"
#include "log/logger.h"
#include "oauth/signing_keys.h"

namespace oauth {

// The metadata addresses to try for `issuer`, in order: RFC 8414's path insertion, then OpenID
// discovery's insertion and appending (one URL each when the issuer has no path).
std::vector<std::string> discoveryUrls(std::string_view issuer);

// Thread contract: keysFor() from coroutines on any number of event loops at once; the state is
// under one mutex, and while a fetch is under way every other caller, on whatever loop, waits for
// that one fetch instead of starting its own.
class IssuerKeys {
 public:
  using Clock = std::chrono::steady_clock;

  // `sender` and `logger` must outlive this object.
  IssuerKeys(http::HttpSender& sender, std::string issuer, logging::Logger& logger);

  // The keys, fetched at the first call and kept. A `kid` they lack has them fetched again first, at
  // most once per limits::kSigningKeysRefetchInterval (else the kept ones come back). Fails while no
  // keys were ever fetched and the last try failed less than limits::kIssuerRetryDelay ago, or the
  // fetch now fails (it takes at most limits::kIssuerFetchLimit).
  Async<Result<std::shared_ptr<const KeySet>>> keysFor(std::string kid);

 private:
  Async<Result<KeySet>> fetch() const;
  Async<Result<std::string>> jwksUri(const calls::Call& call) const;
  // The fetch's outcome, kept; the callers waiting for it are woken.
  void settle(Result<KeySet> fetched);
  Result<std::shared_ptr<const KeySet>> current() const;  // under mutex_

  http::HttpSender& sender_;
  const std::string issuer_;
  logging::Logger& logger_;

  mutable std::mutex mutex_;
  std::shared_ptr<const KeySet> keys_;
  bool fetching_ = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;  // on their own loops
  std::optional<Clock::time_point> refetchedAt_;                     // for a kid the keys lacked
  std::optional<Clock::time_point> failedAt_;
  std::string failure_;
};

}  // namespace oauth
