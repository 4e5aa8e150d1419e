// The --cache and --cache-size settings (CORVANE_CACHE when --cache is not given), and the cache
// they make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cache/answer_cache.h"
#include "common/limits.h"
#include "common/result.h"
#include "log/logger.h"

namespace cache {

inline constexpr char kCacheVariable[] = "CORVANE_CACHE";

// A Redis server as redis://HOST:PORT[/DB] names it.
struct RedisAddress {
  std::string host;
  std::uint16_t port = 0;
  int database = 0;
  std::string text() const;  // HOST:PORT/DB, for log lines
};

struct CacheSetting {
  enum class Kind { Off, Memory, Redis };
  Kind kind = Kind::Off;
  std::size_t memoryBytes = limits::kDefaultMemoryCacheBytes;
  RedisAddress redis;
};

// `cacheText` is off, memory or redis://HOST:PORT[/DB] ("" is off); `sizeText` a byte count with
// an optional binary suffix (K, M, G, KiB, MiB, GiB; "" is the default). An invalid value
// fails with a text that names the flag.
Result<CacheSetting> parseCacheSetting(std::string_view cacheText, std::string_view sizeText);

// The cache `setting` asks for; null for off.
std::unique_ptr<AnswerCache> makeAnswerCache(const CacheSetting& setting, logging::Logger& logger);

}  // namespace cache
