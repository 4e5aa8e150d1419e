// A logger writing into memory, and what it wrote, for tests of code that logs.
//
//   CapturedLog log;                 // debug level unless told otherwise
//   doWork(log.logger());
//   EXPECT_THAT(log.entries(), ElementsAre(CapturedLog::entry(logging::Level::Debug, "done")));
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

// The logger may be written from any thread (it is thread-safe); the entries are read between writes.
class CapturedLog {
 public:
  explicit CapturedLog(logging::Level level = logging::Level::Debug);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  logging::Logger& logger() { return logger_; }

  // Every entry written so far, without its time: "level=debug msg=…".
  std::vector<std::string> entries() const;
  // The entries at one level.
  std::vector<std::string> entries(logging::Level level) const;
  // The msg value of every entry, unquoted.
  std::vector<std::string> messages() const;

  // How `message` at `level` appears in entries().
  static std::string entry(logging::Level level, std::string_view message);

 private:
  std::vector<std::string> lines() const;

  int fd_;  // a memory file
  logging::Logger logger_;
};

// A test whose code under test logs into a CapturedLog, read back by these accessors.
class CapturedLogTest : public ::testing::Test {
 protected:
  logging::Logger& logger() { return log_.logger(); }
  std::vector<std::string> logEntries(logging::Level level) const { return log_.entries(level); }
  std::vector<std::string> logEntries() const { return log_.entries(); }
  static std::string debugEntry(std::string_view message) {
    return CapturedLog::entry(logging::Level::Debug, message);
  }
  static std::string errorEntry(std::string_view message) {
    return CapturedLog::entry(logging::Level::Error, message);
  }

  CapturedLog log_;
};
