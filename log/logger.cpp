#include "log/logger.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/quote.h"
#include "log/write_all.h"

namespace logging {

// Thread contract: fd, name and queued are fixed once the logger is made; the rest only under mutex.
struct Logger::Output {
  int fd = -1;
  std::string name;
  bool queued = false;  // false: written by the caller under the lock (a regular file never blocks)
  std::mutex mutex;     // the logger's one lock; never held while a queued output is written
  std::condition_variable changed;
  std::deque<std::string> waiting;
  size_t waitingBytes = 0;
  uint64_t dropped = 0;   // entries dropped since the last one that got in
  uint64_t accepted = 0;  // entries handed to the writer
  uint64_t finished = 0;  // of those, written or failed
  bool closed = false;    // the logger is gone: nothing more is written
};

namespace {

void writeEntry(const std::string& entry, int fd, const std::string& name) {
  if (Status written = writeAll(fd, entry, name); !written) {
    // The entry is lost and the program goes on; the notice too when standard error cannot take it now.
    (void)writeIfReady(STDERR_FILENO, fmt::format("Failed to write to log, {}\n", written.error().text));
  }
}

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

void Logger::runWriter(std::shared_ptr<Output> out) {
  // Signals are for the threads that wait for them, not for a writer that may sit in a long write.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(out->mutex);
  while (true) {
    out->changed.wait(lock, [&] { return out->closed || !out->waiting.empty(); });
    if (out->closed) return;
    std::string entry = std::move(out->waiting.front());
    out->waiting.pop_front();
    out->waitingBytes -= entry.size();
    lock.unlock();
    writeEntry(entry, out->fd, out->name);
    lock.lock();
    ++out->finished;
    out->changed.notify_all();
  }
}

Logger::Logger(int fd, Level minimum, std::string outputName)
    : minimum_(minimum), output_(std::make_shared<Output>()) {
  output_->fd = fd;
  output_->name = outputName.empty() ? defaultOutputName(fd) : std::move(outputName);
  struct stat info {};
  // A descriptor that is not open is written at once too: the write fails at once.
  if (::fstat(fd, &info) != 0 || S_ISREG(info.st_mode)) return;
  try {
    std::thread(runWriter, output_).detach();
    output_->queued = true;
  } catch (const std::system_error&) {
    // No thread to spare: written at once, as a file is.
  }
}

Logger::~Logger() {
  if (!output_->queued) return;
  (void)flush();
  std::lock_guard lock(output_->mutex);
  output_->closed = true;
  output_->changed.notify_all();
}

namespace {
// Set while an observer runs on this thread, so that what it logs is not handed back to it.
thread_local bool insideObserver = false;
constexpr std::string_view kCutEntryNote = " [entry cut here: {} bytes in all]";
}  // namespace

void RequestLog::add(Level level, std::string_view message) {
  if (!wants(level)) return;
  std::string entry(message.substr(0, limits::kMaxCapturedLogEntryBytes));
  if (entry.size() < message.size()) entry += fmt::format(kCutEntryNote, message.size());
  std::lock_guard lock(mutex_);
  if (entries_.size() < limits::kMaxCapturedLogEntries) entries_.emplace_back(level, std::move(entry));
}

std::vector<std::pair<Level, std::string>> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void Logger::setObserver(Observer observer) {
  std::lock_guard lock(observerMutex_);
  observer_ = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
}

void Logger::setObserverLevel(std::optional<Level> level) {
  observerLevel_.store(level ? static_cast<int>(*level) : -1);
}

void Logger::log(Level level, std::string_view message, const calls::Call* call) {
  if (!enabled(level, call)) return;
  if (call != nullptr && call->log != nullptr) call->log->add(level, message);
  if (static_cast<int>(level) <= observerLevel_.load() && !insideObserver) {
    std::shared_ptr<const Observer> observer;
    {
      std::lock_guard lock(observerMutex_);
      observer = observer_;
    }
    if (observer) {
      insideObserver = true;
      (*observer)(level, message, call);
      insideObserver = false;
    }
  }
  if (static_cast<int>(level) <= static_cast<int>(minimum_)) writeToOutput(level, message);
}

void Logger::writeToOutput(Level level, std::string_view message) {
  Output& out = *output_;
  // Time taken and entry placed under one lock, so entries reach the output in time order.
  std::lock_guard lock(out.mutex);
  std::time_t now = std::time(nullptr);
  std::string entry = formatEntry(now, level, message);
  if (!out.queued) {
    writeEntry(entry, out.fd, out.name);
    return;
  }
  // One entry always gets in, however long, so memory stays bounded by the limit plus one entry.
  if (!out.waiting.empty() && out.waitingBytes + entry.size() > limits::kMaxQueuedLogBytes) {
    ++out.dropped;
    return;
  }
  if (out.dropped > 0) {
    entry.insert(0, formatEntry(now, Level::Warning, fmt::format("{} log entries dropped", out.dropped)));
    out.dropped = 0;
  }
  out.waitingBytes += entry.size();
  out.waiting.push_back(std::move(entry));
  ++out.accepted;
  out.changed.notify_all();
}

bool Logger::flush(std::chrono::milliseconds within) {
  Output& out = *output_;
  std::unique_lock lock(out.mutex);
  const uint64_t target = out.accepted;
  return out.changed.wait_for(lock, within, [&] { return out.finished >= target; });
}

}  // namespace logging
