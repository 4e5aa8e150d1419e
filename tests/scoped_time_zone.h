// Sets TZ for one test and puts the old value back afterwards, so tests that render local zone
// names do not depend on the machine's zone or on each other.
#pragma once

#include <ctime>
#include <optional>

#include "tests/scoped_env.h"

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : tz_(std::in_place, "TZ", zone) { tzset(); }
  ~ScopedTimeZone() {
    tz_.reset();
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

// POSIX zone rules, so the tests need no zone database: Central Europe and the US east coast.
inline constexpr const char* kBerlinRules = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kNewYorkRules = "EST5EDT,M3.2.0,M11.1.0";
