#include "log/fatal.h"

#include <fmt/format.h>
#include <unistd.h>

#include "log/write_all.h"

namespace logging {

std::string fatalLine(std::time_t when, std::string_view message, std::string_view errorText) {
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}{}\n", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, message,
                     errorText);
}

int fatalEnd(std::string_view message, const Error& error) {
  // Nothing is left to report a failure to.
  (void)writeAll(STDERR_FILENO, fatalLine(std::time(nullptr), message, error.text), "/dev/stderr");
  return 1;
}

}  // namespace logging
