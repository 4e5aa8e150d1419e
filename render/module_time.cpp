#include "render/module_time.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace render {

namespace {

void appendZoneOffset(std::string& out, int offsetSeconds) {
  int minutes = offsetSeconds / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", sign, minutes / 60, minutes % 60);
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

std::string formatModuleTime(const json::Time& time, const ZoneNamer& zoneName) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", time.year, time.month, time.day,
                                time.hour, time.minute, time.second);
  if (time.nanosecond != 0) {
    std::string fraction = fmt::format("{:09d}", time.nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.append(".").append(fraction);
  }
  out.push_back(' ');
  if (time.utc) {
    out.append("+0000 UTC");
    return out;
  }
  appendZoneOffset(out, time.offsetSeconds);
  out.push_back(' ');
  std::string name = zoneName(time);
  if (!name.empty()) {
    out.append(name);
  } else {
    appendZoneOffset(out, time.offsetSeconds);
  }
  return out;
}

}  // namespace render
