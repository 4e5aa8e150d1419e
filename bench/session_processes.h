// The programs the session driver starts: a child on pipes and its output's lines, the fake
// registry, and the server after its initialize exchange.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/session_scenario.h"
#include "common/result.h"

extern char** environ;

namespace bench {

// A started program with pipes on standard input and output; standard error goes to a file.
class Child {
 public:
  static Result<Child> spawn(const std::vector<std::string>& args, const std::string& stderrPath) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return makeError("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return makeError("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> argvText = args;
    std::vector<char*> argvPointers;
    for (std::string& arg : argvText) argvPointers.push_back(arg.data());
    argvPointers.push_back(nullptr);
    Child child;
    int spawned = posix_spawn(&child.pid_, args[0].c_str(), &actions, nullptr, argvPointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    child.stdin_ = in[1];
    child.stdout_ = out[0];
    if (spawned != 0) return makeError(fmt::format("cannot run {}", args[0]));
    return child;
  }

  Child() = default;
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(stdin_, other.stdin_);
    std::swap(stdout_, other.stdout_);
    return *this;
  }
  ~Child() {
    closeStdin();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  pid_t pid() const { return pid_; }
  int stdoutFd() const { return stdout_; }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void closeStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Ends the program the way a client does (end of input) and returns its exit status.
  Result<int> finish(std::chrono::milliseconds timeout = 10s) {
    closeStdin();
    if (pid_ <= 0) return makeError("no program to wait for");
    auto deadline = Clock::now() + timeout;
    while (true) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        if (!WIFEXITED(status)) return makeError("the program was killed by a signal");
        return WEXITSTATUS(status);
      }
      if (Clock::now() > deadline) return makeError("the program did not end at end of input");
      std::this_thread::sleep_for(1ms);
    }
  }

  void signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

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

struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// The fake registry on the interop fixtures plus one generated large document.
class FakeRegistry {
 public:
  static Result<FakeRegistry> start(const Options& options, const std::string& directory) {
    std::ifstream fixtureRoutes(options.fixtures + "/routes.txt", std::ios::binary);
    if (!fixtureRoutes) return makeError(fmt::format("cannot read {}/routes.txt", options.fixtures));
    std::stringstream routes;
    routes << fixtureRoutes.rdbuf() << "\n"
           << kLargeDocRoute << options.largeBytes << "\n"
           << kSlowDocRoute << "\n";
    std::string routesPath = directory + "/routes.txt";
    std::ofstream(routesPath, std::ios::binary) << routes.str();

    Result<Child> child =
        Child::spawn({options.fakeRegistry, "--routes", routesPath, "--fixtures", options.fixtures},
                     directory + "/fake.err");
    if (!child) return std::move(child).error();
    FakeRegistry fake;
    fake.child_ = std::move(*child);
    LineStream output(fake.child_.stdoutFd());
    Result<LineStream::Line> first = output.next(10s);
    if (!first || !first->text.starts_with(kListening))
      return makeError("the fake registry did not start (see " + directory + "/fake.err)");
    fake.url_ = "http://127.0.0.1:" + first->text.substr(kListening.size());
    return fake;
  }

  FakeRegistry() = default;
  FakeRegistry(FakeRegistry&&) = default;
  ~FakeRegistry() {
    child_.signal(SIGTERM);
    (void)child_.finish(5s);
  }

  const std::string& url() const { return url_; }

 private:
  Child child_;
  std::string url_;
};

class Server {
 public:
  static Result<Server> start(const Options& options, const std::string& stderrPath) {
    Result<Child> child = Child::spawn({options.server, "stdio"}, stderrPath);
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
  explicit Server(Child child) : child_(std::move(child)), replies_(child_.stdoutFd()) {}
  Child child_;
  LineStream replies_;
};

}  // namespace bench
