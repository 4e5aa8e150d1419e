// The server binary against hostile process surroundings: a log output nobody reads (a pipe on
// standard error, a FIFO as the log file) and standard streams that are closed at start-up.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_registry_fixture.h"
#include "tests/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
constexpr std::string_view kBanner = "Orvix Corvane MCP Server running on stdio";

// Starts the server with `streams` as its descriptors 0 to 2; -1 leaves that one closed.
pid_t spawnServer(std::array<int, 3> streams, std::vector<std::string> args, const std::string& registryUrl) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, streams[fd], fd);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd] < 0) posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::string program = CORVANE_SERVER_BINARY;
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string registry = "CORVANE_REGISTRY_URL=" + registryUrl;
  char* env[] = {registry.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The wait status, or nullopt when the process had not ended within `timeout` (it is then killed).
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(1ms);
  }
  return status;
}

// Collects what arrives on a descriptor, with time limits.
class Collector {
 public:
  explicit Collector(int fd) : fd_(fd) {}

  // Reads until `done` holds, the input ends or `timeout` has passed; returns whether `done` holds.
  bool readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done(text_) && !ended_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms || !readSome(left)) break;
    }
    return done(text_);
  }

  // Reads until nothing arrives for `quiet`.
  void readUntilQuiet(std::chrono::milliseconds quiet) {
    while (!ended_ && readSome(quiet)) {
    }
  }

  // The next line of what was collected, without its line feed; nullopt when none comes in time.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    if (!readUntil([this](const std::string& text) { return text.find('\n', cursor_) != std::string::npos; },
                   timeout)) {
      return std::nullopt;
    }
    size_t end = text_.find('\n', cursor_);
    std::string line = text_.substr(cursor_, end - cursor_);
    cursor_ = end + 1;
    return line;
  }

  const std::string& text() const { return text_; }

 private:
  // False when nothing came within `wait`.
  bool readSome(std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) ended_ = true;
    text_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string text_;
  size_t cursor_ = 0;
  bool ended_ = false;
};

// Whether `line` is one whole entry: time="…" level=word, then msg=… or nothing.
bool wholeEntry(const std::string& line) {
  static const std::regex kHead(R"(time="[^"]+" level=(error|warning|info|debug))");
  std::smatch head;
  // Only the head goes through the regex: long messages would take it too deep.
  if (!std::regex_search(line, head, kHead, std::regex_constants::match_continuous)) return false;
  std::string rest = line.substr(head.length(0));
  return rest.empty() || (rest.rfind(" msg=", 0) == 0 && rest.size() > 5);
}

std::vector<std::string> completeLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

using StalledLogOutput = TempDir;

TEST_F(StalledLogOutput, RepliesKeepComingAndTheServerEndsWithinASecond) {
  // Every request target is unknown to the fake, so each call fails and logs its long document ID.
  FakeRegistry fake("");
  ASSERT_TRUE(fake.running());
  const std::string docID(4000, 'x');
  signal(SIGPIPE, SIG_IGN);  // a server that ended must fail the test's writes, not kill it

  struct Case {
    const char* label;
    bool fifoLogFile;  // else standard error is a pipe
    bool closeStdout;  // the end: standard output closed by the client (status 1), else SIGTERM (status 0)
  };
  for (const Case& c : {Case{"standard error is a pipe nobody reads, SIGTERM", false, false},
                        Case{"the log file is a FIFO whose reader stalls, SIGTERM", true, false},
                        Case{"standard error is a pipe nobody reads, stdout closed", false, true}}) {
    SCOPED_TRACE(c.label);
    int in[2], out[2], log[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args{"stdio"};
    int errTarget = -1;
    if (c.fifoLogFile) {
      std::string fifo = path(fmt::format("log-{}.fifo", getpid()));
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      // Opened first, so the server's open for writing finds a reader.
      log[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      log[1] = -1;
      errTarget = open("/dev/null", O_WRONLY | O_CLOEXEC);
      args.insert(args.end(), {"--log-file", fifo});
    } else {
      ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
      errTarget = log[1];
    }
    ASSERT_GE(log[0], 0);
    pid_t pid = spawnServer({in[0], out[1], errTarget}, args, fake.baseUrl());
    ASSERT_GT(pid, 0);
    close(in[0]);
    close(out[1]);
    close(errTarget);
    Collector replies(out[0]);
    Collector logged(log[0]);

    int id = 0;
    // Each failing call logs about 8 KB: a hundred of them fill the pipe and the logger's queue over.
    auto failingCalls = [&](int count) {
      for (int i = 0; i < count; ++i) {
        ++id;
        std::string call = fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"getProviderDocs","arguments":{{"providerDocID":"{}"}}}}}})",
            id, docID);
        call += '\n';
        if (write(in[1], call.data(), call.size()) != static_cast<ssize_t>(call.size())) return false;
        std::optional<std::string> reply = replies.line(10s);
        if (!reply ||
            reply->find(fmt::format(R"("id":{},"error":{{"code":-32603)", id)) == std::string::npos) {
          ADD_FAILURE() << "call " << id << ": " << reply.value_or("no reply").substr(0, 300);
          return false;
        }
      }
      return true;
    };

    EXPECT_TRUE(failingCalls(100));
    // Once the output is read again, the next entry that gets through reports the drops.
    bool reported = false;
    for (int attempt = 0; attempt < 10 && !reported; ++attempt) {
      logged.readUntilQuiet(200ms);
      EXPECT_TRUE(failingCalls(1));
      reported = logged.readUntil(
          [](const std::string& text) { return text.find(" log entries dropped\"") != std::string::npos; },
          2s);
    }
    EXPECT_TRUE(reported) << logged.text().substr(0, 2000);
    // Stalled again while the server is ended.
    EXPECT_TRUE(failingCalls(100));
    auto ending = Clock::now();
    if (c.closeStdout) {
      close(out[0]);
      out[0] = -1;
      (void)!write(in[1], std::string(kPing).append("\n").data(), kPing.size() + 1);
    } else {
      kill(pid, SIGTERM);
    }
    std::optional<int> status = waitForExit(pid, 5s);
    auto took = Clock::now() - ending;
    ASSERT_TRUE(status) << "still running 5 s later";
#if defined(__SANITIZE_THREAD__)
    EXPECT_LT(took, 3s);  // ThreadSanitizer slows every step of the end several times over
#else
    EXPECT_LT(took, 1s);
#endif
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == (c.closeStdout ? 1 : 0))
        << "wait status " << *status;

    // What reached the output is whole entries, never pieces of two; only the last may be cut short
    // where the process ended in the middle of a write.
    logged.readUntil([](const std::string&) { return false; }, 10s);
    std::vector<std::string> lines = completeLines(logged.text());
    EXPECT_GT(lines.size(), 10u);
    for (const std::string& line : lines) {
      ASSERT_TRUE(wholeEntry(line) || line == kBanner) << line.substr(0, 300);
    }
    close(in[1]);
    if (out[0] >= 0) close(out[0]);
    close(log[0]);
  }
}

using ClosedStandardStream = TempDir;

TEST_F(ClosedStandardStream, NothingElseTakesItsNumber) {
  FakeRegistry fake(
      "/v2/provider-docs/doc body={\"data\":{\"attributes\":{\"content\":\"the document\"}}}\n");
  ASSERT_TRUE(fake.running());
  const std::string docCall =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"getProviderDocs","arguments":{"providerDocID":"doc"}}})";
  const std::string fatal = " failed to run stdio server:error running server: ";
  signal(SIGPIPE, SIG_IGN);

  struct Case {
    const char* label;
    int closed;          // the descriptor the server starts without
    bool logFile;        // with --log-file
    std::string input;   // when standard input is open
    int status;          // the exit status
    std::string out;     // all of standard output, when it is open
    std::string errEnd;  // how standard error ends, when it is open
  };
  const std::vector<Case> cases = {
      {"stdout closed, the log file opened next", 1, true, std::string(kPing) + "\n", 1, "",
       fatal + "failed to write response: write /dev/stdout: bad file descriptor\n"},
      {"stdout closed, a registry connection opened next", 1, false, docCall + "\n", 1, "",
       fatal + "failed to write response: write /dev/stdout: bad file descriptor\n"},
      {"stderr closed, the log file opened next", 2, true, std::string(kPing) + "\n", 0,
       std::string(kPong) + "\n", ""},
      {"stdin closed, the log file opened next", 0, true, "", 1, "",
       fatal + "read /dev/stdin: bad file descriptor\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string logFile = path(fmt::format("server-{}.log", ++n));
    std::array<int, 2> pipes[3];
    for (auto& p : pipes) ASSERT_EQ(pipe2(p.data(), O_CLOEXEC), 0);
    std::array<int, 3> streams{pipes[0][0], pipes[1][1], pipes[2][1]};
    streams[c.closed] = -1;
    std::vector<std::string> args{"stdio"};
    if (c.logFile) args.insert(args.end(), {"--log-file", logFile});
    pid_t pid = spawnServer(streams, args, fake.baseUrl());
    ASSERT_GT(pid, 0);
    close(pipes[0][0]);
    close(pipes[1][1]);
    close(pipes[2][1]);
    (void)!write(pipes[0][1], c.input.data(), c.input.size());
    close(pipes[0][1]);
    Collector out(pipes[1][0]);
    Collector err(pipes[2][0]);
    auto ended = [](const std::string&) { return false; };
    out.readUntil(ended, 20s);
    err.readUntil(ended, 20s);
    std::optional<int> status = waitForExit(pid, 20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << err.text();
    EXPECT_EQ(out.text(), c.out);
    if (c.closed != 2) {
      EXPECT_THAT(err.text(), HasSubstr(std::string(kBanner)));
      EXPECT_THAT(err.text(), ::testing::EndsWith(c.errEnd));
    }
    // Neither replies nor the banner went to the log file.
    if (c.logFile) {
      std::string written = contents(logFile);
      EXPECT_THAT(written, Not(HasSubstr("jsonrpc")));
      EXPECT_THAT(written, Not(HasSubstr(std::string(kBanner))));
    }
    close(pipes[1][0]);
    close(pipes[2][0]);
  }
}

}  // namespace
