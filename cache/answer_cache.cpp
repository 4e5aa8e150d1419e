/*
 * Decides whether and for how long a registry answer may be kept, and counts how the lookups went.
 * A Cache-Control header is parsed into a small struct, which lifetimeOf weighs together with the
 * status and the caller's Cacheability; the caches ask it before storing. The counting methods are
 * shared by the derived caches and feed both the object's own atomic counters and the server's
 * metrics.
 */
#include "cache/answer_cache.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/limits.h"
#include "httpclient/redacted_url.h"
#include "metrics/server_metrics.h"

namespace cache {

namespace {

// The casts to unsigned char are required, as isspace on a negative char is undefined. Text of
// nothing but spaces ends up empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Splits at commas, then at the first equals sign, and ignores directives it does not know:
// public, Max-Age="60" gives a maxAge of 60 seconds. When max-age is repeated the last one wins,
// while noStore once set stays set.
CacheControl parseCacheControl(std::string_view header) {
  CacheControl control;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view directive = trimmed(header.substr(0, comma));
    // After the last directive comma is npos, and npos + 1 would wrap to 0 and read the same text
    // forever, so the rest is made empty instead.
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    size_t equals = directive.find('=');
    std::string_view name = trimmed(directive.substr(0, equals));
    std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : trimmed(directive.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // Only the name is compared, so no-cache with a field list after it counts in full too.
    if (equalsIgnoringCase(name, "no-store") || equalsIgnoringCase(name, "no-cache")) {
      control.noStore = true;
    } else if (equalsIgnoringCase(name, "max-age")) {
      std::int64_t seconds = 0;
      // The whole value must read as a number: 60s, an empty value, a negative one and one too
      // large for 64 bits all end in the zero below.
      auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // A max-age that does not read as a number keeps nothing, as a stale answer would be worse.
      if (failed == std::errc() && end == value.data() + value.size() && seconds >= 0) {
        control.maxAge = std::chrono::seconds(seconds);
      } else {
        control.maxAge = std::chrono::seconds(0);
      }
    }
  }
  return control;
}

std::optional<std::chrono::seconds> lifetimeOf(Cacheability cacheability, const http::Response& answer) {
  if (answer.statusCode != 200) return std::nullopt;
  const CacheControl control = parseCacheControl(answer.cacheControl);
  // Tested before Immutable, so the registry can forbid keeping even what the caller says never
  // changes.
  if (control.noStore) return std::nullopt;
  if (cacheability == Cacheability::Immutable) return limits::kImmutableAnswerLifetime;
  // A missing max-age and a zero one have the same effect here; immutable answers have already
  // returned, whatever their max-age.
  if (!control.maxAge || control.maxAge->count() <= 0) return std::nullopt;
  return std::min(*control.maxAge, std::chrono::seconds(limits::kMaxChangingAnswerLifetime));
}

void AnswerCache::countHit(const calls::Call& call, logging::Logger& logger, std::string_view url) {
  // Relaxed order is enough, since no other data is published through the counter.
  hits_.fetch_add(1, std::memory_order_relaxed);
  metrics::countCacheLookup(metrics::CacheLookup::Hit);
  if (logger.enabled(logging::Level::Debug, &call))
    logger.debug(call, "Cache hit: {}", http::redactedUrl(url));
}

void AnswerCache::countMiss(const calls::Call& call, logging::Logger& logger, std::string_view url) {
  misses_.fetch_add(1, std::memory_order_relaxed);
  metrics::countCacheLookup(metrics::CacheLookup::Miss);
  if (logger.enabled(logging::Level::Debug, &call))
    logger.debug(call, "Cache miss: {}", http::redactedUrl(url));
}

// Counted beside a miss, not in place of one: when a read from Redis fails, the same call adds to
// both.
void AnswerCache::countError() {
  errors_.fetch_add(1, std::memory_order_relaxed);
  metrics::countCacheLookup(metrics::CacheLookup::Error);
}

}  // namespace cache
