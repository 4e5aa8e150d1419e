#include "log/logger.h"

#include <unistd.h>

#include "common/quote.h"
#include "log/write_all.h"

namespace logging {

namespace {

bool bareLogChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

std::string defaultOutputName(int fd) {
  if (fd == STDERR_FILENO) return "/dev/stderr";
  if (fd == STDOUT_FILENO) return "/dev/stdout";
  return fmt::format("/dev/fd/{}", fd);
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

std::string formatTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    text.push_back('Z');
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    fmt::format_to(std::back_inserter(text), "{}{:02d}:{:02d}", sign, offset / 3600, offset / 60 % 60);
  }
  return text;
}

void appendLogValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (!bareLogChar(c)) {
      appendQuoted(out, value);
      return;
    }
  }
  out.append(value);
}

std::string formatEntry(std::time_t when, Level level, std::string_view message) {
  std::string line = "time=";
  appendLogValue(line, formatTimestamp(when));
  line.append(" level=");
  appendLogValue(line, levelName(level));
  if (!message.empty()) {
    line.append(" msg=");
    appendLogValue(line, message);
  }
  line.push_back('\n');
  return line;
}

Logger::Logger(int fd, Level minimum, std::string outputName)
    : fd_(fd),
      minimum_(minimum),
      outputName_(outputName.empty() ? defaultOutputName(fd) : std::move(outputName)) {}

void Logger::log(Level level, std::string_view message) {
  if (!enabled(level)) return;
  // Time taken and line written under one lock, so entries reach the output in time order.
  std::lock_guard lock(mutex_);
  std::string line = formatEntry(std::time(nullptr), level, message);
  if (Status written = writeAll(fd_, line, outputName_); !written) {
    // The entry is lost; the program goes on.
    std::string notice = fmt::format("Failed to write to log, {}\n", written.error().text);
    (void)writeAll(STDERR_FILENO, notice, "/dev/stderr");
  }
}

}  // namespace logging
