// Starting a built program with pipes on its standard streams, for end-to-end tests.
//
//   ProcessResult r = runProcess(CORVANE_SERVER_BINARY, {.args = {"--help"}});
//   EXPECT_EQ(r.exitStatus, 0);
//
//   RunningProcess server(CORVANE_SERVER_BINARY, {.args = {"stdio"}});
//   server.writeLine(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
//   std::optional<std::string> reply = server.readLine(5s);
//   server.sendSignal(SIGTERM);
//   ProcessResult end = server.wait(5s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testproc {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::vector<std::string> args{};  // the words after the program name
  std::vector<std::pair<std::string, std::string>>
      setEnv{};                         // added to (or replacing in) the test's environment
  std::vector<std::string> unsetEnv{};  // removed from it
  std::string workDir{};                // empty: the test's own
};

struct ProcessResult {
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  int exitStatus = -1;    // when the process exited; -1 otherwise
  int termSignal = 0;     // the signal that ended it, if one did
  bool timedOut = false;  // it had to be killed when the time ran out
  bool started = true;    // false when the program could not be started (then exitStatus is 127)
};

// The peak resident memory of a running process in KiB (VmHWM in /proc/PID/status); -1 when unknown.
long peakResidentKilobytes(pid_t pid);

// The lines of a session's standard output ordered by their reply's numeric "id" (replies leave as
// their requests finish, not in request order); lines without a numeric id come first, in order.
std::vector<std::string> replyLinesById(std::string_view out);

// Runs `program` to its end with `input` as all of its standard input (then end of input).
// Killed with SIGKILL when `timeout` runs out.
ProcessResult runProcess(const std::string& program, const ProcessOptions& options,
                         std::string_view input = {}, std::chrono::milliseconds timeout = 30s);

// A started program whose standard input stays open until closeStdin() or wait(). Its output is
// collected by reader threads, so the program never blocks on a full pipe. SIGPIPE is ignored in
// the test process from the first start on, so writing to a program that has ended fails instead.
class RunningProcess {
 public:
  RunningProcess(const std::string& program, const ProcessOptions& options);
  ~RunningProcess();  // kills the program if it still runs
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes to the program's standard input; false when it cannot (closed, the program ended, or
  // it stopped reading for `timeout`).
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = 30s);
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
  struct Stream {
    std::string data;
    bool ended = false;
  };
  void collect(int fd, Stream& stream);

  pid_t pid_ = -1;
  int stdin_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  size_t lineCursor_ = 0;  // where readLine goes on in out_.data
  std::thread outReader_;
  std::thread errReader_;
  std::optional<ProcessResult> finished_;
};

}  // namespace testproc
