/*
 * Builds the line a failing process ends with and waits for room on standard error before writing
 * it; the status is 1 whether or not the line got out.
 */
#include "log/fatal.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/limits.h"
#include "log/write_all.h"

namespace logging {

std::string fatalLine(std::time_t when, std::string_view message, std::string_view errorText) {
  std::tm local{};
  localtime_r(&when, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 4 print as 2025/05.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}{}\n", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, message,
                     errorText);
}

int fatalEnd(std::string_view message, const Error& error) {
  pollfd ready{STDERR_FILENO, POLLOUT, 0};
  int waitMs = static_cast<int>(std::chrono::milliseconds(limits::kLogDrainTime).count());
  int polled;
  while ((polled = ::poll(&ready, 1, waitMs)) < 0 && errno == EINTR) {
  }
  // A timeout gives 0 and a failed poll -1; a closed descriptor gives 1 with POLLNVAL but no
  // POLLOUT, hence the second test.
  if (polled != 1 || (ready.revents & POLLOUT) == 0) return 1;
  // Nothing is left to report a failure to.
  (void)writeAll(STDERR_FILENO, fatalLine(std::time(nullptr), message, error.text), "/dev/stderr");
  return 1;
}

}  // namespace logging
