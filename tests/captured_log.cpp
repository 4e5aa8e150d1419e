#include "captured_log.h"

#include <sys/mman.h>
#include <unistd.h>

CapturedLog::CapturedLog()
    : fd_(memfd_create("provider-log", MFD_CLOEXEC)),
      logger_(std::make_unique<logging::Logger>(fd_, logging::Level::Debug)) {}

CapturedLog::~CapturedLog() { close(fd_); }

std::vector<std::string> CapturedLog::entries() const {
  std::string text(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
  if (pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return {};
  std::vector<std::string> entries;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    size_t level = line.find(" level=");
    if (level != std::string_view::npos) entries.emplace_back(line.substr(level + 1));
    start = end + 1;
  }
  return entries;
}

std::vector<std::string> CapturedLog::entries(logging::Level level) const {
  const std::string prefix = "level=" + std::string(logging::levelName(level)) + " ";
  std::vector<std::string> selected;
  for (std::string& line : entries()) {
    if (line.starts_with(prefix)) selected.push_back(std::move(line));
  }
  return selected;
}

std::string CapturedLog::entry(logging::Level level, std::string_view message) {
  std::string line = "level=";
  logging::appendLogValue(line, logging::levelName(level));
  line.append(" msg=");
  logging::appendLogValue(line, message);
  return line;
}
