#include "tests/process_util.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "json/document.h"

extern char** environ;

namespace testproc {

namespace {

void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  auto named = [](const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    bool dropped = std::any_of(options.unsetEnv.begin(), options.unsetEnv.end(),
                               [&](const std::string& name) { return named(text, name); }) ||
                   std::any_of(options.setEnv.begin(), options.setEnv.end(),
                               [&](const auto& pair) { return named(text, pair.first); });
    if (!dropped) env.push_back(std::move(text));
  }
  for (const auto& [name, value] : options.setEnv) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunningProcess::RunningProcess(const std::string& program, const ProcessOptions& options) {
  ignoreSigpipeOnce();
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envPointers = pointers(env);
  pid_t pid = -1;
  int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  pid_ = pid;
  stdin_ = in[1];
  outReader_ = std::thread([this, fd = out[0]] { collect(fd, out_); });
  errReader_ = std::thread([this, fd = err[0]] { collect(fd, err_); });
}

RunningProcess::~RunningProcess() {
  if (started() && !finished_) {
    ::kill(pid_, SIGKILL);
    (void)wait(10s);
  }
}

void RunningProcess::collect(int fd, Stream& stream) {
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (got <= 0) {
      stream.ended = true;
      changed_.notify_all();
      break;
    }
    stream.data.append(buffer, static_cast<size_t>(got));
    changed_.notify_all();
  }
  ::close(fd);
}

bool RunningProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    if (stdin_ < 0) return false;
    // Small writes after a poll, so a program that stops reading cannot block the test forever.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{stdin_, POLLOUT, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & (POLLERR | POLLHUP)) != 0) return false;
    ssize_t written = ::write(stdin_, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool RunningProcess::writeLine(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  return write(whole);
}

void RunningProcess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

std::optional<std::string> RunningProcess::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  size_t end = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    end = out_.data.find('\n', lineCursor_);
    return end != std::string::npos || out_.ended;
  });
  if (end == std::string::npos) return std::nullopt;
  std::string line = out_.data.substr(lineCursor_, end - lineCursor_);
  lineCursor_ = end + 1;
  return line;
}

bool RunningProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return err_.data.find(text) != std::string::npos || err_.ended;
  }) && err_.data.find(text) != std::string::npos;
}

std::string RunningProcess::stderrSoFar() const {
  std::lock_guard lock(mutex_);
  return err_.data;
}

void RunningProcess::sendSignal(int signal) {
  if (started() && !finished_) ::kill(pid_, signal);
}

bool RunningProcess::endsWithin(std::chrono::milliseconds timeout) {
  if (!started() || finished_) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    siginfo_t info{};
    // WNOWAIT leaves the process to be reaped by wait().
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

ProcessResult RunningProcess::wait(std::chrono::milliseconds timeout) {
  if (finished_) return *finished_;
  ProcessResult result;
  if (!started()) {
    result.started = false;
    result.exitStatus = 127;
    return result;
  }
  closeStdin();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline && !result.timedOut) {
      result.timedOut = true;
      ::kill(pid_, SIGKILL);
    }
    std::this_thread::sleep_for(2ms);
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  outReader_.join();
  errReader_.join();
  std::lock_guard lock(mutex_);
  result.out = out_.data;
  result.err = err_.data;
  finished_ = result;
  return result;
}

ProcessResult runProcess(const std::string& program, const ProcessOptions& options, std::string_view input,
                         std::chrono::milliseconds timeout) {
  RunningProcess process(program, options);
  if (process.started() && !input.empty()) (void)process.write(input, timeout);
  return process.wait(timeout);
}

long peakResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::vector<std::string> replyLinesById(std::string_view out) {
  std::vector<std::pair<double, std::string>> lines;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string line(out.substr(start, end - start));
    double id = -std::numeric_limits<double>::infinity();
    if (Result<json::Value> parsed = json::parseValue(line)) {
      if (const json::Object* reply = parsed->asObject()) {
        auto member = reply->find("id");
        if (member != reply->end() && member->second.asNumber() != nullptr) id = *member->second.asNumber();
      }
    }
    lines.emplace_back(id, std::move(line));
    start = end + 1;
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  for (auto& [id, line] : lines) sorted.push_back(std::move(line));
  return sorted;
}

}  // namespace testproc
