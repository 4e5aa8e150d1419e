// The published time of a module as the listing shows it.
#pragma once

#include <functional>
#include <string>

#include "json/time.h"

namespace render {

// The name of the local zone at `time`'s instant when the local offset there is `time`'s offset;
// "" otherwise (or when the zone has no name).
using ZoneNamer = std::function<std::string(const json::Time& time)>;

// The process's local zone, as localtime_r sees it (TZ and the zone files).
std::string localZoneName(const json::Time& time);

// "2006-01-02 15:04:05.999999999 -0700 MST": the fraction only when not zero, zone name "UTC" for
// a "Z" time, `zoneName`'s answer when it has one, otherwise the offset again. The zero time prints
// as 0001-01-01 00:00:00 +0000 UTC.
std::string formatModuleTime(const json::Time& time, const ZoneNamer& zoneName);
// The same, appended to `out`.
void appendModuleTime(std::string& out, const json::Time& time, const ZoneNamer& zoneName);

}  // namespace render
