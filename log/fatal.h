// The fatal end of the stdio command: one plain line on standard error, then exit status 1.
// Deliberately not the logger: it must work when the logger could not be made.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/result.h"

namespace logging {

// "2025/05/20 14:03:07 <message><error text>\n" in local time; the message ends with its own colon.
std::string fatalLine(std::time_t when, std::string_view message, std::string_view errorText);

// Writes the fatal line for `error` to standard error and returns the exit status (1). A standard
// error that cannot take the line within kLogDrainTime (a full pipe nobody reads) goes without it.
int fatalEnd(std::string_view message, const Error& error);

}  // namespace logging
