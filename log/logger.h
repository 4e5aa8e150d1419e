// The process's one logger: plain "time=… level=… msg=…" lines, one write per entry.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/call.h"
#include "common/limits.h"

namespace logging {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// The log entries of one request for its client: those at `least` or more severe that a logger
// makes for the request (its calls::Call's log), whatever the logger's minimum. At most
// limits::kMaxCapturedLogEntries are kept, each cut to limits::kMaxCapturedLogEntryBytes.
// Thread contract: every member from any thread at once.
class RequestLog {
 public:
  explicit RequestLog(Level least) : least_(least) {}

  bool wants(Level level) const { return static_cast<int>(level) <= static_cast<int>(least_); }
  void add(Level level, std::string_view message);
  std::vector<std::pair<Level, std::string>> entries() const;

 private:
  const Level least_;
  mutable std::mutex mutex_;
  std::vector<std::pair<Level, std::string>> entries_;
};

// Thread contract: every member may be called from any thread at once.
class Logger {
 public:
  // Writes to `fd` (not owned, never closed) entries whose level is at or below `minimum`.
  // `outputName` names the output in write-failure notices; by default /dev/stderr, /dev/stdout
  // or /dev/fd/N after the descriptor.
  //
  // A regular file is written at once. Any other output (pipe, terminal, socket) is written by a
  // writer thread, so a reader that stalls never blocks a caller: while kMaxQueuedLogBytes of entries
  // wait, further ones are dropped and counted, and the next entry that gets in is preceded by
  // a warning entry "N log entries dropped" in the same write.
  Logger(int fd, Level minimum, std::string outputName = {});
  // Gives waiting entries up to kLogDrainTime; a writer stuck on its output is left behind.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Whether an entry at `level`, made for `call` (nullptr: for no request), goes anywhere.
  bool enabled(Level level, const calls::Call* call = nullptr) const {
    if (static_cast<int>(level) <= static_cast<int>(minimum_) ||
        static_cast<int>(level) <= observerLevel_.load(std::memory_order_relaxed)) {
      return true;
    }
    return call != nullptr && call->log != nullptr && call->log->wants(level);
  }
  Level minimum() const { return minimum_; }

  // Formats one entry and writes it, or hands it to the writer thread; never waits for the output.
  // An entry made for a call also goes to the call's log when its client asked for that level.
  void log(Level level, std::string_view message, const calls::Call* call = nullptr);

  // Also hands every entry at `level` or more severe to `observer`, whatever the minimum, on the
  // logging thread and outside the logger's lock, with the call it was made for (or nullptr);
  // entries logged from inside the observer are not handed back to it. One observer at a time;
  // setObserver({}) removes it.
  using Observer = std::function<void(Level level, std::string_view message, const calls::Call* call)>;
  void setObserver(Observer observer);
  // The least severe level handed to the observer; nothing is handed on until this is set.
  void setObserverLevel(std::optional<Level> level);

  // Waits until the entries made so far have been written, for at most `within`; false when the
  // time ran out first.
  bool flush(std::chrono::milliseconds within = limits::kLogDrainTime);

  template <class... Args>
  void logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level)) log(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void logf(const calls::Call& call, Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, &call)) log(level, fmt::format(format, std::forward<Args>(args)...), &call);
  }
#define CORVANE_LOG_LEVEL_METHOD(method, level)                                              \
  template <class... Args>                                                                   \
  void method(fmt::format_string<Args...> format, Args&&... args) {                          \
    logf(level, format, std::forward<Args>(args)...);                                        \
  }                                                                                          \
  template <class... Args>                                                                   \
  void method(const calls::Call& call, fmt::format_string<Args...> format, Args&&... args) { \
    logf(call, level, format, std::forward<Args>(args)...);                                  \
  }
  CORVANE_LOG_LEVEL_METHOD(error, Level::Error)
  CORVANE_LOG_LEVEL_METHOD(info, Level::Info)
  CORVANE_LOG_LEVEL_METHOD(debug, Level::Debug)
  CORVANE_LOG_LEVEL_METHOD(trace, Level::Trace)
#undef CORVANE_LOG_LEVEL_METHOD

 private:
  struct Output;  // shared with the writer thread, which may outlive the logger
  static void runWriter(std::shared_ptr<Output> out);
  void writeToOutput(Level level, std::string_view message);

  Level minimum_;
  std::shared_ptr<Output> output_;
  std::atomic<int> observerLevel_{-1};  // -1: no observer level set
  std::mutex observerMutex_;
  std::shared_ptr<const Observer> observer_;
};

// The pieces of an entry line, exposed for tests and for anyone who needs the same form.
std::string_view levelName(Level level);
// Local time in RFC 3339 with whole seconds and the zone offset ("Z" when it is zero).
std::string formatTimestamp(std::time_t when);
// Appends `value` bare when it holds only ASCII letters, digits and - . _ / ^ + @; else quoted (%q).
void appendLogValue(std::string& out, std::string_view value);
// One whole entry: time="…" level=… msg=… and a line feed; msg is left out when empty.
std::string formatEntry(std::time_t when, Level level, std::string_view message);

}  // namespace logging
