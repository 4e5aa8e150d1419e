// The server binary against hostile process surroundings: a log output nobody reads (a pipe on
// standard error, a FIFO as the log file) and standard streams that are closed at start-up.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "fake_registry_fixture.h"
#include "tests/jsonrpc_lines.h"
#include "tests/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
constexpr std::string_view kBanner = "Orvix Corvane MCP Server running on stdio";

// The server's stdio command against `registryUrl` with `args` after "stdio" and nothing else in its
// environment.
testproc::ProcessOptions serverOptions(const std::string& registryUrl, std::vector<std::string> args = {}) {
  args.insert(args.begin(), "stdio");
  return {.args = std::move(args), .setEnv = {{"CORVANE_REGISTRY_URL", registryUrl}}, .inheritEnv = false};
}

using testproc::PipeReader;

// Whether `line` is one whole entry: time="…" level=word, then msg=… or nothing.
bool wholeEntry(const std::string& line) {
  static const std::regex kHead(R"(time="[^"]+" level=(error|warning|info|debug))");
  std::smatch head;
  // Only the head goes through the regex: long messages would take it too deep.
  if (!std::regex_search(line, head, kHead, std::regex_constants::match_continuous)) return false;
  std::string rest = line.substr(head.length(0));
  return rest.empty() || (rest.rfind(" msg=", 0) == 0 && rest.size() > 5);
}

using StalledLogOutput = TempDir;

TEST_F(StalledLogOutput, RepliesKeepComingAndTheServerEndsWithinASecond) {
  // Every request target is unknown to the fake, so each call fails and logs its long document ID.
  FakeRegistry fake("");
  ASSERT_TRUE(fake.running());
  const std::string docID(4000, 'x');

  struct Case {
    const char* label;
    bool fifoLogFile;  // else standard error is a pipe
    bool closeStdout;  // the end: standard output closed by the client (status 1), else SIGTERM (status 0)
  };
  for (const Case& c : {Case{"standard error is a pipe nobody reads, SIGTERM", false, false},
                        Case{"the log file is a FIFO whose reader stalls, SIGTERM", true, false},
                        Case{"standard error is a pipe nobody reads, stdout closed", false, true}}) {
    SCOPED_TRACE(c.label);
    testproc::ProcessOptions options = serverOptions(fake.baseUrl());
    std::string fifo = path(fmt::format("log-{}.fifo", getpid()));
    int fifoReader = -1;
    if (c.fifoLogFile) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      // Opened first, so the server's open for writing finds a reader.
      fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fifoReader, 0);
      options.args.insert(options.args.end(), {"--log-file", fifo});
      options.err = testproc::Stream::file("/dev/null", O_WRONLY);
    }
    testproc::Child server(CORVANE_SERVER_BINARY, options);
    ASSERT_TRUE(server.started());
    PipeReader replies(server.fd(STDOUT_FILENO));
    PipeReader logged(c.fifoLogFile ? fifoReader : server.fd(STDERR_FILENO));

    int id = 0;
    // Each failing call logs about 8 KB: a hundred of them fill the pipe and the logger's queue over.
    auto failingCalls = [&](int count) {
      for (int i = 0; i < count; ++i) {
        ++id;
        std::string call = fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"getProviderDocs","arguments":{{"providerDocID":"{}"}}}}}})",
            id, docID);
        call += '\n';
        if (write(server.fd(STDIN_FILENO), call.data(), call.size()) != static_cast<ssize_t>(call.size()))
          return false;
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
      server.close(STDOUT_FILENO);
      (void)!write(server.fd(STDIN_FILENO), std::string(kPing).append("\n").data(), kPing.size() + 1);
    } else {
      server.sendSignal(SIGTERM);
    }
    testproc::Ending status = server.wait(5s);
    auto took = Clock::now() - ending;
    ASSERT_FALSE(status.timedOut) << "still running 5 s later";
#if defined(__SANITIZE_THREAD__)
    EXPECT_LT(took, 3s);  // ThreadSanitizer slows every step of the end several times over
#else
    EXPECT_LT(took, 1s);
#endif
    EXPECT_EQ(status.termSignal, 0);
    EXPECT_EQ(status.exitStatus, c.closeStdout ? 1 : 0);

    // What reached the output is whole entries, never pieces of two; only the last may be cut short
    // where the process ended in the middle of a write.
    logged.readToEnd(10s);
    std::vector<std::string> lines = jsonrpc::completeLines(logged.text());
    EXPECT_GT(lines.size(), 10u);
    for (const std::string& line : lines) {
      ASSERT_TRUE(wholeEntry(line) || line == kBanner) << line.substr(0, 300);
    }
    if (fifoReader >= 0) close(fifoReader);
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
    testproc::ProcessOptions options =
        serverOptions(fake.baseUrl(), c.logFile ? std::vector<std::string>{"--log-file", logFile}
                                                : std::vector<std::string>{});
    testproc::Stream* streams[] = {&options.in, &options.out, &options.err};
    *streams[c.closed] = testproc::Stream::closed();
    testproc::Child server(CORVANE_SERVER_BINARY, options);
    ASSERT_TRUE(server.started());
    if (server.fd(STDIN_FILENO) >= 0) (void)!write(server.fd(STDIN_FILENO), c.input.data(), c.input.size());
    server.close(STDIN_FILENO);
    PipeReader out(server.fd(STDOUT_FILENO));
    PipeReader err(server.fd(STDERR_FILENO));
    out.readToEnd(20s);
    err.readToEnd(20s);
    testproc::Ending status = server.wait(20s);
    ASSERT_FALSE(status.timedOut);
    EXPECT_EQ(status.termSignal, 0);
    EXPECT_EQ(status.exitStatus, c.status) << err.text();
    EXPECT_EQ(out.text(), c.out);
    if (c.closed != 2) {
      EXPECT_THAT(err.text(), HasSubstr(std::string(kBanner)));
      EXPECT_THAT(err.text(), ::testing::EndsWith(c.errEnd));
    }
    // Neither replies nor the banner went to the log file.
    if (c.logFile) {
      std::string written = readTestFile(logFile);
      EXPECT_THAT(written, Not(HasSubstr("jsonrpc")));
      EXPECT_THAT(written, Not(HasSubstr(std::string(kBanner))));
    }
  }
}

}  // namespace
