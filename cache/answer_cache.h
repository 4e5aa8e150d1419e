// What the registry client keeps of the registry's answers: only 200 answers, only to requests
// whose caller said the answer cannot change, or that the registry itself allowed to be kept for a
// while (Cache-Control max-age). A cached answer is handed back exactly as the fresh one was.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/call.h"
#include "common/result.h"
#include "httpclient/http_sender.h"
#include "log/logger.h"

namespace cache {

// Stated by the code that builds a registry URL, which alone knows what the URL names.
enum class Cacheability {
  Changing,   // may change at any time (latest versions, version lists, searches): kept only as
              // long as the registry's max-age allows
  Immutable,  // names something that never changes (a document by ID, an exact version)
};

// What the registry's Cache-Control says about keeping an answer.
struct CacheControl {
  bool noStore = false;  // no-store or no-cache: neither kept nor served from a cache
  std::optional<std::chrono::seconds> maxAge;
};
CacheControl parseCacheControl(std::string_view header);

// How long `answer` may be kept, or nullopt when it must not be: failures never are, a no-store
// answer never is, an immutable one for limits::kImmutableAnswerLifetime, another for its max-age
// up to limits::kMaxChangingAnswerLifetime.
std::optional<std::chrono::seconds> lifetimeOf(Cacheability cacheability, const http::Response& answer);

struct CacheCounts {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t errors = 0;  // the cache itself failed (an unreachable Redis); the call went on without it
};

// Sends the request the cache could not answer.
using Fetch = std::function<Async<Result<http::Response>>()>;

// Thread contract: fetch from coroutines on any number of event loops at once; the counters are
// atomic and may be read from any thread.
class AnswerCache {
 public:
  virtual ~AnswerCache() = default;

  // The answer to `url`: the kept one when there is one, else what `fetch` brings, kept when
  // lifetimeOf allows. Never fails on the cache's account: a cache that cannot answer is passed by.
  // `call`, `url` and `fetch` must outlive the coroutine (callers co_await at once).
  virtual Async<Result<http::Response>> fetch(const calls::Call& call, const std::string& url,
                                              Cacheability cacheability, const Fetch& fetch) = 0;

  CacheCounts counts() const {
    return {hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed),
            errors_.load(std::memory_order_relaxed)};
  }

 protected:
  // Each also counted in the server's metrics; a hit or a miss is logged for `call` at debug level
  // (the URL with its password hidden, worked out only when that level is on).
  void countHit(const calls::Call& call, logging::Logger& logger, std::string_view url);
  void countMiss(const calls::Call& call, logging::Logger& logger, std::string_view url);
  void countError();

 private:
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> errors_{0};
};

}  // namespace cache
