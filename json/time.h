// An RFC 3339 date and time, kept as written: date, time of day, fraction and zone offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace json {

struct Time {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int offsetSeconds = 0;  // east of UTC
  bool utc = true;        // written with "Z" (or never set)
  bool set = false;       // false: the zero time (absent or null)

  friend bool operator==(const Time&, const Time&) = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; nullopt when the text is not such a time.
std::optional<Time> parseRfc3339(std::string_view text);

// Seconds since the Unix epoch of the instant the time names.
int64_t unixSeconds(const Time& time);

}  // namespace json
