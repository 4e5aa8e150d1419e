/*
 * Formats a publication time as date, time, optional fraction, offset and zone name, the last
 * supplied by a callback. Fixed-width fields go through one digit writer into a stack buffer, and
 * the zone part is appended after it. localZoneName is a callback that answers from the process's
 * own zone.
 */
#include "render/module_time.h"

#include <ctime>

namespace render {

namespace {

// Writes `value` as its last `width` digits at `at`; returns the end.
char* putDigits(char* at, int value, int width) {
  // Fills from the right, so short values get leading zeros: 7 with width 2 becomes "07".
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
  return at + width;
}

void appendZoneOffset(std::string& out, int offsetSeconds) {
  // Whole minutes only: -12600 seconds gives -210 minutes, printed as "-0330".
  int minutes = offsetSeconds / 60;
  char text[5];
  text[0] = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  putDigits(putDigits(text + 1, minutes / 60, 2), minutes % 60, 2);
  out.append(text, sizeof text);
}

}  // namespace

std::string localZoneName(const json::Time& time) {
  std::time_t instant = static_cast<std::time_t>(json::unixSeconds(time));
  std::tm local{};
  // The zone name is used only if the local offset at that instant equals the one recorded in the
  // time; otherwise it would label a different offset.
  if (localtime_r(&instant, &local) == nullptr || local.tm_gmtoff != time.offsetSeconds ||
      local.tm_zone == nullptr) {
    return {};
  }
  return local.tm_zone;
}

void appendModuleTime(std::string& out, const json::Time& time, const ZoneNamer& zoneName) {
  // Written into one buffer and appended once: a search formats a hundred of these.
  char text[32];
  char* at = putDigits(text, time.year, 4);
  *at++ = '-';
  at = putDigits(at, time.month, 2);
  *at++ = '-';
  at = putDigits(at, time.day, 2);
  *at++ = ' ';
  at = putDigits(at, time.hour, 2);
  *at++ = ':';
  at = putDigits(at, time.minute, 2);
  *at++ = ':';
  at = putDigits(at, time.second, 2);
  if (time.nanosecond != 0) {
    *at++ = '.';
    // 120000000 ns is written with all nine digits and then trimmed to ".12".
    at = putDigits(at, time.nanosecond, 9);
    while (at[-1] == '0') --at;  // the dot stays: the fraction is not zero
  }
  *at++ = ' ';
  out.append(text, at);
  if (time.utc) {
    out.append("+0000 UTC");
    return;
  }
  appendZoneOffset(out, time.offsetSeconds);
  out.push_back(' ');
  std::string name = zoneName(time);
  if (!name.empty()) {
    out.append(name);
  } else {
    appendZoneOffset(out, time.offsetSeconds);
  }
}

std::string formatModuleTime(const json::Time& time, const ZoneNamer& zoneName) {
  std::string out;
  appendModuleTime(out, time, zoneName);
  return out;
}

}  // namespace render
