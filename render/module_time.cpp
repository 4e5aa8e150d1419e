#include "render/module_time.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace render {

namespace {

void appendDigits(std::string& out, int value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  out.append(digits, static_cast<size_t>(width));
}

void appendZoneOffset(std::string& out, int offsetSeconds) {
  int minutes = offsetSeconds / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  appendDigits(out, minutes / 60, 2);
  appendDigits(out, minutes % 60, 2);
}

}  // namespace

std::string localZoneName(const json::Time& time) {
  std::time_t instant = static_cast<std::time_t>(json::unixSeconds(time));
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr || local.tm_gmtoff != time.offsetSeconds ||
      local.tm_zone == nullptr) {
    return {};
  }
  return local.tm_zone;
}

void appendModuleTime(std::string& out, const json::Time& time, const ZoneNamer& zoneName) {
  // Plain appends: a search formats a hundred of these.
  appendDigits(out, time.year, 4);
  out.push_back('-');
  appendDigits(out, time.month, 2);
  out.push_back('-');
  appendDigits(out, time.day, 2);
  out.push_back(' ');
  appendDigits(out, time.hour, 2);
  out.push_back(':');
  appendDigits(out, time.minute, 2);
  out.push_back(':');
  appendDigits(out, time.second, 2);
  if (time.nanosecond != 0) {
    out.push_back('.');
    appendDigits(out, time.nanosecond, 9);
    out.erase(out.find_last_not_of('0') + 1);  // the dot stays: the fraction is not zero
  }
  out.push_back(' ');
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
