// A logger writing at debug level into memory, and the entries it wrote.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  logging::Logger& logger() { return *logger_; }
  // Every entry written so far, without its time: "level=debug msg=…".
  std::vector<std::string> entries() const;
  // The entries at one level.
  std::vector<std::string> entries(logging::Level level) const;

  // How `message` at `level` appears in entries().
  static std::string entry(logging::Level level, std::string_view message);

 private:
  int fd_;
  std::unique_ptr<logging::Logger> logger_;
};
