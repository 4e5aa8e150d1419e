/*
 * Turns the two cache flags into a CacheSetting, and that setting into a cache object.
 * parseCacheSetting checks the size, then matches the cache text and hands a Redis address to its
 * own parser; makeAnswerCache later picks the class by the kind found. Numbers go through one
 * strict reader that accepts no leftovers, and a bad value comes back as an error quoting the text
 * given.
 */
#include "cache/cache_setting.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "cache/memory_cache.h"
#include "cache/redis_cache.h"

namespace cache {

namespace {

constexpr std::string_view kRedisScheme = "redis://";

// Succeeds only if the entire text is the number: 12x, an empty text, a leading plus or space, and
// a value too large for Number all fail. The output may have been written even then, as 12 is for
// 12x, so use it only after true.
template <class Number>
bool readNumber(std::string_view text, Number& number) {
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
  return !text.empty() && failed == std::errc() && end == text.data() + text.size();
}

// The text must already start with the scheme, which is cut off by length without a check. The
// rest is taken apart from the right: database, port, then host. After the scheme, [::1]:6379/2
// gives host ::1, port 6379 and database 2.
Result<RedisAddress> parseRedisAddress(std::string_view text) {
  auto invalid = [text](std::string_view why) {
    return makeError(fmt::format("invalid --cache \"{}\": {}", text, why));
  };
  std::string_view rest = text.substr(kRedisScheme.size());
  RedisAddress address;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    // A slash promises a database, so HOST:PORT/ with nothing after it is refused; without a slash
    // the database stays 0.
    if (!readNumber(rest.substr(slash + 1), address.database) || address.database < 0)
      return invalid("the database must be a number");
    rest = rest.substr(0, slash);
  }
  // The last colon is the one before the port; earlier ones belong to an IPv6 host.
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return invalid("expected redis://HOST:PORT[/DB]");
  std::string_view host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Refusing @ keeps out the user:password@host form, for which RedisAddress has no field. A
  // bracket still present here is a misplaced one.
  if (host.empty() || host.find_first_of("@[]") != std::string_view::npos)
    return invalid("the host is missing or invalid");
  unsigned port = 0;
  // The range is checked on the wider type, before the cast to 16 bits could turn 65537 into 1.
  if (!readNumber(rest.substr(colon + 1), port) || port == 0 || port > 65535)
    return invalid("the port must be a number from 1 to 65535");
  address.host = std::string(host);
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

Result<std::size_t> parseByteSize(std::string_view text) {
  auto invalid = [text] {
    return makeError(fmt::format(
        "invalid --cache-size \"{}\": expected a number of bytes, e.g. 268435456 or 256MiB", text));
  };
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::uint64_t number = 0;
  // Without leading digits the text here is empty, so MiB alone is refused, as is a count beyond
  // 64 bits.
  if (!readNumber(text.substr(0, digits), number)) return invalid();
  // Each suffix is a power of two given as a shift: 256MiB is 256 << 20 = 268435456. The match is
  // exact, so kib, KB or a space before the suffix is refused.
  static constexpr std::array<std::pair<std::string_view, int>, 7> kSuffixes{
      {{"", 0}, {"K", 10}, {"KiB", 10}, {"M", 20}, {"MiB", 20}, {"G", 30}, {"GiB", 30}}};
  std::string_view suffix = text.substr(digits);
  for (const auto& [name, shift] : kSuffixes) {
    if (suffix != name) continue;
    // Tested before shifting, because bits shifted out would be lost silently. For G the largest
    // count is 2^34 - 1.
    if (number > (std::numeric_limits<std::uint64_t>::max() >> shift)) return invalid();
    return static_cast<std::size_t>(number << shift);
  }
  return invalid();
}

}  // namespace

std::string RedisAddress::text() const { return fmt::format("{}:{}/{}", host, port, database); }

Result<CacheSetting> parseCacheSetting(std::string_view cacheText, std::string_view sizeText) {
  CacheSetting setting;
  // The size is checked first and for every kind, so a malformed one fails even when the cache is
  // off or in Redis, where memoryBytes goes unused.
  if (!sizeText.empty()) {
    Result<std::size_t> bytes = parseByteSize(sizeText);
    if (!bytes) return std::move(bytes).error();
    setting.memoryBytes = *bytes;
  }
  if (cacheText.empty() || cacheText == "off") return setting;
  if (cacheText == "memory") {
    setting.kind = CacheSetting::Kind::Memory;
    return setting;
  }
  if (cacheText.starts_with(kRedisScheme)) {
    Result<RedisAddress> address = parseRedisAddress(cacheText);
    if (!address) return std::move(address).error();
    setting.kind = CacheSetting::Kind::Redis;
    setting.redis = std::move(*address);
    return setting;
  }
  return makeError(
      fmt::format("invalid --cache \"{}\": expected off, memory or redis://HOST:PORT[/DB]", cacheText));
}

// The memory cache holds logger by reference, so logger must outlive the object returned.
std::unique_ptr<AnswerCache> makeAnswerCache(const CacheSetting& setting, logging::Logger& logger) {
  switch (setting.kind) {
    case CacheSetting::Kind::Off:
      return nullptr;
    case CacheSetting::Kind::Memory:
      return std::make_unique<MemoryCache>(setting.memoryBytes, logger);
    case CacheSetting::Kind::Redis:
      return std::make_unique<RedisCache>(setting.redis, logger);
  }
  // Reached only by a kind outside the enumerators; with no default in the switch, compilers can
  // warn about a new kind left out.
  return nullptr;
}

}  // namespace cache
