// Sets TZ for one test and puts the old value back afterwards, so tests that render local zone
// names do not depend on the machine's zone or on each other.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// POSIX zone rules, so the tests need no zone database: Central Europe and the US east coast.
inline constexpr const char* kBerlinRules = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kNewYorkRules = "EST5EDT,M3.2.0,M11.1.0";
