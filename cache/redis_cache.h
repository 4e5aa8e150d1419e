// Registry answers kept in Redis, shared by every replica of the server that uses the same Redis.
#pragma once

#include <atomic>
#include <string>

#include "cache/answer_cache.h"
#include "cache/cache_setting.h"
#include "log/logger.h"

namespace cache {

// Every key starts with this; the version changes when what a key holds does.
inline constexpr std::string_view kRedisKeyPrefix = "corvane-mcp-server:answer:v1:";

// The key of `url`'s answer: kRedisKeyPrefix and the URL's SHA-256 in lower-case hex.
std::string redisKeyOf(std::string_view url);

// Each event loop keeps one connection (cache/redis_loop.h). Redis down, slow or refusing is
// passed by: the call goes to the registry as without a cache, counted as an error, and logged as
// a warning at most once per limits::kCacheWarningInterval.
//
// Thread contract: fetch from coroutines on any number of event loops at once; the server address
// is fixed at construction and the warning's time is atomic.
class RedisCache final : public AnswerCache {
 public:
  RedisCache(RedisAddress server, logging::Logger& logger);

  Async<Result<http::Response>> fetch(const calls::Call& call, const std::string& url,
                                      Cacheability cacheability, const Fetch& fetch) override;

 private:
  void failed(const calls::Call& call, const Error& error);

  const RedisAddress server_;
  logging::Logger& logger_;
  std::atomic<calls::Clock::rep> lastWarning_;
};

}  // namespace cache
