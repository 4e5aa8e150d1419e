// The programs the session driver starts, through the test-support library: a child on pipes and
// its output's lines, the fake registry, and the server after its initialize exchange.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/session_scenario.h"
#include "common/result.h"
#include "tests/fake_registry_fixture.h"
#include "tests/process_util.h"

namespace bench {

using Child = testproc::Child;

// A started program with pipes on standard input and output; standard error goes to a file.
inline Result<Child> spawn(const std::string& program, std::vector<std::string> args,
                           const std::string& stderrPath) {
  Child child(program, {.args = std::move(args),
                        .err = testproc::Stream::file(stderrPath, O_WRONLY | O_CREAT | O_APPEND)});
  if (!child.started()) return makeError(fmt::format("cannot run {}", program));
  return child;
}

// Ends the program the way a client does (end of input) and returns its exit status.
inline Result<int> finish(Child& child, std::chrono::milliseconds timeout = 10s) {
  child.close(STDIN_FILENO);
  testproc::Ending ending = child.wait(timeout);
  if (ending.timedOut) return makeError("the program did not end at end of input");
  if (ending.termSignal != 0) return makeError("the program was killed by a signal");
  return ending.exitStatus;
}

// Splits a descriptor's bytes into lines, stamping each with the time its last byte arrived.
class LineStream {
 public:
  explicit LineStream(int fd) : fd_(fd) {}

  struct Line {
    std::string text;
    Clock::time_point arrived;
  };

  Result<Line> next(std::chrono::milliseconds timeout = kReplyTimeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        Line line{buffer_.substr(start_, newline - start_), stamp_};
        start_ = scanned_ = newline + 1;
        return line;
      }
      if (start_ > 0) {  // only the unfinished line is kept
        buffer_.erase(0, start_);
        start_ = 0;
      }
      scanned_ = buffer_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd readable{fd_, POLLIN, 0};
      int polled = poll(&readable, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) return makeError("no reply in time");
      char chunk[1 << 16];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return makeError("the output ended before the reply");
      stamp_ = Clock::now();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;    // first byte of the unread rest
  size_t scanned_ = 0;  // no line feed before this in the unread rest
  Clock::time_point stamp_;
};

// The fake registry on the interop fixtures plus one generated large document.
inline Result<std::unique_ptr<FakeRegistry>> startFakeRegistry(const Options& options,
                                                               const std::string& directory) {
  std::ifstream fixtureRoutes(options.fixtures + "/routes.txt", std::ios::binary);
  if (!fixtureRoutes) return makeError(fmt::format("cannot read {}/routes.txt", options.fixtures));
  std::stringstream routes;
  routes << fixtureRoutes.rdbuf() << "\n"
         << kLargeDocRoute << options.largeBytes << "\n"
         << kSlowDocRoute << "\n";
  Result<std::unique_ptr<FakeRegistry>> fake = FakeRegistry::launch(
      routes.str(), {.fixturesDir = options.fixtures,
                     .binary = options.fakeRegistry,
                     .logRequests = false,
                     .err = testproc::Stream::file(directory + "/fake.err", O_WRONLY | O_CREAT | O_APPEND)});
  if (!fake) return makeError("the fake registry did not start (see " + directory + "/fake.err)");
  return fake;
}

class Server {
 public:
  static Result<Server> start(const Options& options, const std::string& stderrPath) {
    Result<Child> child = spawn(options.server, {"stdio"}, stderrPath);
    if (!child) return std::move(child).error();
    Server server(std::move(*child));
    if (Result<std::string> reply = server.call(kInitialize); !reply) return std::move(reply).error();
    return server;
  }

  Result<std::string> call(std::string_view line) {
    if (!child_.write(line) || (!line.ends_with('\n') && !child_.write("\n")))
      return makeError("cannot write to the server");
    Result<LineStream::Line> reply = replies_.next();
    if (!reply) return std::move(reply).error();
    return std::move(reply->text);
  }

  Child& process() { return child_; }
  LineStream& replies() { return replies_; }

 private:
  explicit Server(Child child) : child_(std::move(child)), replies_(child_.fd(STDOUT_FILENO)) {}
  Child child_;
  LineStream replies_;
};

}  // namespace bench
