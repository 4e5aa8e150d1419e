/*
 * Keeps the log in an anonymous memory file and reads it back as text. lines() splits the file,
 * and entries() and messages() each parse those lines anew on every call. entry() builds the
 * expected form with the logger's own quoting function, so both sides are quoted alike.
 */
#include "tests/captured_log.h"

#include <sys/mman.h>
#include <unistd.h>

CapturedLog::CapturedLog(logging::Level level)
    : fd_(memfd_create("captured-log", MFD_CLOEXEC)), logger_(fd_, level) {}

CapturedLog::~CapturedLog() { close(fd_); }

std::vector<std::string> CapturedLog::lines() const {
  std::string text(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
  // pread leaves the file offset alone, so it stays at the end, where lseek put it. A short read
  // gives no lines at all.
  if (pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return {};
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> CapturedLog::entries() const {
  std::vector<std::string> entries;
  for (const std::string& line : lines()) {
    // Drops the time before the level; a line without a level is left out.
    size_t level = line.find(" level=");
    if (level != std::string::npos) entries.push_back(line.substr(level + 1));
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

std::vector<std::string> CapturedLog::messages() const {
  std::vector<std::string> messages;
  for (const std::string& line : lines()) {
    size_t msg = line.find(" msg=");
    if (msg == std::string::npos) continue;
    std::string_view value = std::string_view(line).substr(msg + 5);
    if (value.empty() || value.front() != '"') {
      messages.emplace_back(value);
      continue;
    }
    std::string message;
    // Stops before the closing quote and keeps the character after a backslash as it is: "a\"b"
    // becomes a"b, but \n becomes a plain n.
    for (size_t i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\') ++i;
      message.push_back(value[i]);
    }
    messages.push_back(message);
  }
  return messages;
}

std::string CapturedLog::entry(logging::Level level, std::string_view message) {
  std::string line = "level=";
  logging::appendLogValue(line, logging::levelName(level));
  line.append(" msg=");
  logging::appendLogValue(line, message);
  return line;
}
