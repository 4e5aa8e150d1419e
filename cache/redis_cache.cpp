/*
 * Keeps answers in a Redis server and leaves their expiry to it. A fetch finds the RedisLoop of
 * its own event loop, asks for the key derived from the url and, on anything but a readable entry,
 * sends the real request, then stores or deletes according to the answer. A failed Redis command
 * is counted and logged but does not change what the caller receives. Unlike the memory cache it
 * does not join simultaneous misses: each sends its own request.
 */
#include "cache/redis_cache.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "cache/redis_loop.h"
#include "common/limits.h"
#include "common/sha256.h"
#include "httpclient/redacted_url.h"

namespace cache {

namespace {

// A kept answer is its status line, a line feed and its body.
std::string entryOf(const http::Response& answer) {
  // The status must hold no line feed, as answerOf splits at the first one; the body may hold any
  // number.
  return fmt::format("{}\n{}", answer.status, answer.body);
}

std::optional<http::Response> answerOf(std::string entry) {
  size_t feed = entry.find('\n');
  // A value not in this form gives no answer, which fetch treats as a miss.
  if (feed == std::string::npos) return std::nullopt;
  http::Response answer;
  // The code is not part of the entry because lifetimeOf lets only 200 answers in.
  answer.statusCode = 200;
  answer.status = entry.substr(0, feed);
  // Cutting off the front and moving the string reuses its buffer instead of copying the body.
  entry.erase(0, feed + 1);
  answer.body = std::move(entry);
  return answer;
}

// target() gives null when the executor is not an io_context's. use_service creates the context's
// RedisLoop on first use and the context owns it, so the pointer must be neither deleted nor used
// after the context is gone.
Result<RedisLoop*> redisLoopOf(const boost::asio::any_io_executor& executor) {
  const auto* loopExecutor = executor.target<boost::asio::io_context::executor_type>();
  if (loopExecutor == nullptr) return makeError("the cache is used from an io_context's executor only");
  return &boost::asio::use_service<RedisLoop>(loopExecutor->context());
}

}  // namespace

std::string redisKeyOf(std::string_view url) {
  std::string key(kRedisKeyPrefix);
  std::optional<std::string> digest = hashing::sha256(url);
  if (!digest) return key.append(url);  // not expected; the URL itself still names the answer
  // Two zero-padded hex digits per byte, so 10 becomes 0a and keys made from a digest all have the
  // same length.
  for (unsigned char byte : *digest) fmt::format_to(std::back_inserter(key), "{:02x}", byte);
  return key;
}

// Starting lastWarning_ one interval in the past lets the very first failure warn at once.
RedisCache::RedisCache(RedisAddress server, logging::Logger& logger)
    : server_(std::move(server)),
      logger_(logger),
      lastWarning_((calls::Clock::now() - limits::kCacheWarningInterval).time_since_epoch().count()) {}

void RedisCache::failed(const calls::Call& call, const Error& error) {
  countError();
  const calls::Clock::rep now = calls::Clock::now().time_since_epoch().count();
  calls::Clock::rep last = lastWarning_.load(std::memory_order_relaxed);
  const calls::Clock::rep interval =
      std::chrono::duration_cast<calls::Clock::duration>(limits::kCacheWarningInterval).count();
  // Calls on several threads can pass the interval test together; the exchange succeeds for one,
  // which warns, and the others fall to debug level.
  if (now - last >= interval && lastWarning_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    logger_.logf(call, logging::Level::Warning,
                 "cache: Redis at {} unavailable ({}); calls go to the registry", server_.text(), error.text);
  } else {
    logger_.debug(call, "cache: Redis at {} unavailable ({})", server_.text(), error.text);
  }
}

Async<Result<http::Response>> RedisCache::fetch(const calls::Call& call, const std::string& url,
                                                Cacheability cacheability, const Fetch& fetch) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  Result<RedisLoop*> loop = redisLoopOf(executor);
  const std::string key = redisKeyOf(url);
  // Without a RedisLoop the call skips both the lookup and the storing, and just fetches.
  if (loop) {
    // The command holds views, so key has to live across the co_await, which it does in the
    // coroutine's frame.
    const std::vector<std::string_view> get{"GET", key};
    // Three outcomes follow: an error, no value under the key, or an entry. The first two both go
    // on to the request.
    Result<std::optional<std::string>> kept = co_await (*loop)->command(server_, get);
    if (!kept) {
      failed(call, kept.error());
    } else if (*kept) {
      if (std::optional<http::Response> answer = answerOf(std::move(**kept))) {
        countHit(call, logger_, url);
        co_return std::move(*answer);
      }
    }
  }
  countMiss(call, logger_, url);
  Result<http::Response> answer = co_await fetch();
  if (!answer || !loop) co_return answer;
  if (std::optional<std::chrono::seconds> lifetime = lifetimeOf(cacheability, *answer)) {
    const std::string entry = entryOf(*answer);
    const std::string seconds = std::to_string(lifetime->count());
    // EX has Redis drop the entry after that many seconds. The reply is awaited, so the caller
    // gets its answer only once the command has ended, well or badly.
    const std::vector<std::string_view> set{"SET", key, entry, "EX", seconds};
    Result<std::optional<std::string>> stored = co_await (*loop)->command(server_, set);
    if (!stored) failed(call, stored.error());
  } else if (parseCacheControl(answer->cacheControl).noStore) {
    // A no-store answer also removes what another call or process may have stored under the key;
    // one that merely lacks a usable max-age leaves it alone.
    const std::vector<std::string_view> del{"DEL", key};
    Result<std::optional<std::string>> dropped = co_await (*loop)->command(server_, del);
    if (!dropped) failed(call, dropped.error());
  }
  co_return answer;
}

}  // namespace cache
