// Starting a built program for end-to-end tests and benchmarks: one spawner (Child) with the
// program's words, its environment and where each standard stream goes, and on top of it a
// program whose output is collected while the test talks to it (RunningProcess).
//
//   ProcessResult r = runProcess(CORVANE_SERVER_BINARY, {.args = {"--help"}});
//   EXPECT_EQ(r.exitStatus, 0);
//
//   RunningProcess server(CORVANE_SERVER_BINARY, {.args = {"stdio"}});
//   server.writeLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
//   std::optional<std::string> reply = server.readLine(5s);
//   server.sendSignal(SIGTERM);
//   ProcessResult end = server.wait(5s);
//
//   Child raw(program, {.in = Stream::closed(), .err = Stream::file("/dev/null", O_WRONLY)});
//   read(raw.fd(STDOUT_FILENO), ...);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/owned_fd.h"

namespace testproc {

using namespace std::chrono_literals;

// Where one of a started program's standard streams goes.
struct Stream {
  enum class Kind { Pipe, Inherit, Closed, File };
  Kind kind = Kind::Pipe;
  std::string path{};  // for File: opened by the program with `flags` (mode 0644 when it creates it)
  int flags = 0;

  static Stream pipe() { return {}; }                  // a pipe whose other end the test holds
  static Stream inherit() { return {Kind::Inherit}; }  // the test process's own
  static Stream closed() { return {Kind::Closed}; }    // the program starts without it
  static Stream file(std::string path, int flags) { return {Kind::File, std::move(path), flags}; }
};

struct ProcessOptions {
  std::vector<std::string> args{};  // the words after the program name
  std::vector<std::pair<std::string, std::string>>
      setEnv{};                         // added to (or replacing in) the test's environment
  std::vector<std::string> unsetEnv{};  // removed from it
  std::string workDir{};                // empty: the test's own
  bool inheritEnv = true;               // false: the program's environment is setEnv alone
  Stream in{};                          // standard input, output and error: pipes unless said otherwise
  Stream out{};
  Stream err{};
};

// How a program ended.
struct Ending {
  int exitStatus = -1;    // when the process exited; -1 otherwise
  int termSignal = 0;     // the signal that ended it, if one did
  bool timedOut = false;  // it had to be killed when the time ran out
};

struct ProcessResult {
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  int exitStatus = -1;    // when the process exited; -1 otherwise
  int termSignal = 0;     // the signal that ended it, if one did
  bool timedOut = false;  // it had to be killed when the time ran out
  bool started = true;    // false when the program could not be started (then exitStatus is 127)
};

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
long statusKilobytes(pid_t pid, std::string_view field);
// The peak resident memory of a running process (VmHWM).
inline long peakResidentKilobytes(pid_t pid) { return statusKilobytes(pid, "VmHWM"); }

// A started program and the test's ends of the pipes to it. The program starts with SIGPIPE at its
// default, as a client would start it; the test process ignores SIGPIPE from the first start on, so
// writing to a program that has ended fails instead. A program still running when its Child goes
// is killed (SIGKILL) and reaped. Used from one thread, except that one other thread may write().
class Child {
 public:
  Child(const std::string& program, const ProcessOptions& options);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The test's end of the pipe on standard stream `stream` (0, 1 or 2); -1 when there is none.
  int fd(int stream) const { return fds_[stream].get(); }
  // Hands that descriptor over: closing it is then the caller's.
  int releaseFd(int stream) { return fds_[stream].release(); }
  void close(int stream) { fds_[stream].reset(); }

  // Writes to the program's standard input; false when it cannot (closed, the program ended, or
  // it stopped reading for `timeout`).
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = 30s);

  void sendSignal(int signal) const;

  // Whether the program ends within `timeout` by itself; it is left to be reaped by wait().
  bool endsWithin(std::chrono::milliseconds timeout);
  // Waits for the end (SIGKILL when the time runs out) and reaps the program; its pipes stay as they are.
  Ending wait(std::chrono::milliseconds timeout = 30s);

 private:
  pid_t pid_ = -1;
  OwnedFd fds_[3];
  std::optional<Ending> ended_;
};

// Collects what arrives on a descriptor it does not own, with time limits; a descriptor of -1
// reads as ended at once. Used from one thread.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd), ended_(fd < 0) {}

  // Reads until `done` holds, the input ends or `timeout` has passed; returns whether `done` holds.
  bool readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  // Reads until the input ends or `timeout` has passed; returns whether it ended.
  bool readToEnd(std::chrono::milliseconds timeout);
  // Reads until nothing arrives for `quiet`.
  void readUntilQuiet(std::chrono::milliseconds quiet);
  // The next line of what was collected, without its line feed; nullopt when none comes in time.
  std::optional<std::string> line(std::chrono::milliseconds timeout);

  const std::string& text() const { return text_; }

 private:
  bool readSome(std::chrono::milliseconds wait);  // false when nothing came within `wait`

  int fd_;
  std::string text_;
  size_t cursor_ = 0;  // where line() goes on
  bool ended_;
};

// A started program whose standard input stays open until closeStdin() or wait(). Its output is
// collected by reader threads, so the program never blocks on a full pipe. Its methods are called
// from the test's thread; only the readers run beside it.
class RunningProcess {
 public:
  RunningProcess(const std::string& program, const ProcessOptions& options);
  ~RunningProcess();  // kills the program if it still runs
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }

  // Writes to the program's standard input, as Child::write does.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = 30s) {
    return child_.write(bytes, timeout);
  }
  bool writeLine(std::string_view line);  // `line` and a line feed, in one write
  void closeStdin();

  // The next line of standard output without its line feed; nullopt when none comes in time or
  // the output ends first (an unterminated last piece is not a line).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Whether standard error comes to contain `text` in time.
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout);
  std::string stderrSoFar() const;

  void sendSignal(int signal);

  // Whether the program ends within `timeout` by itself; standard input is left as it is.
  bool endsWithin(std::chrono::milliseconds timeout);

  // Closes standard input, waits for the end (SIGKILL when the time runs out) and returns all output.
  ProcessResult wait(std::chrono::milliseconds timeout = 30s);

 private:
  struct Collected {
    std::string data;
    bool ended = false;
  };
  std::thread collect(int stream, Collected& into);

  Child child_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Collected out_;
  Collected err_;
  size_t lineCursor_ = 0;  // where readLine goes on in out_.data
  std::thread outReader_;
  std::thread errReader_;
  std::optional<ProcessResult> finished_;
};

// Runs `program` to its end with `input` as all of its standard input (then end of input).
// Killed with SIGKILL when `timeout` runs out.
ProcessResult runProcess(const std::string& program, const ProcessOptions& options,
                         std::string_view input = {}, std::chrono::milliseconds timeout = 30s);

}  // namespace testproc
