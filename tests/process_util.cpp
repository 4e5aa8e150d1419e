/*
 * Child starts a program with posix_spawn and keeps the test's pipe ends in fds_; RunningProcess
 * wraps a Child, and runProcess wraps a RunningProcess for one complete run. Input goes out
 * through Child::write. Output comes back either through two reader threads, which append to out_
 * and err_ under mutex_ and signal changed_, or through a PipeReader, which polls a descriptor in
 * the caller's own thread. Once the process has been waited for, ended_ and finished_ hold the
 * result, so later calls neither signal nor wait for that pid again.
 */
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
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace testproc {

namespace {

// The disposition belongs to the whole process, so it is set once: a handler that a test installs
// later is not overwritten by the next Child.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Inherited entries that setEnv also names are left out, so a name does not appear twice. A name
// in both unsetEnv and setEnv ends up set, because setEnv is appended last.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  // The '=' must follow the name directly: "PATH" matches "PATH=/bin" but not "PATHEXT=x". The
  // size test comes first and keeps the index in range.
  auto named = [](const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  };
  for (char** entry = environ; options.inheritEnv && *entry != nullptr; ++entry) {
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

// The result points into `texts`, which must outlive it and stay unchanged. The closing null marks
// the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Exit status 3 gives exitStatus 3 and termSignal 0; death by SIGKILL leaves exitStatus at -1 and
// gives termSignal 9.
Ending endingOf(int status) {
  Ending ending;
  if (WIFEXITED(status)) ending.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ending.termSignal = WTERMSIG(status);
  return ending;
}

}  // namespace

// When a pipe or the spawn fails, the constructor does not throw: it closes the pipe ends and
// leaves pid_ at -1, which started() reports as false.
Child::Child(const std::string& program, const ProcessOptions& options) {
  ignoreSigpipeOnce();
  const Stream* streams[3] = {&options.in, &options.out, &options.err};
  int childEnds[3] = {-1, -1, -1};
  bool piped = true;
  for (int stream = 0; stream < 3 && piped; ++stream) {
    if (streams[stream]->kind != Stream::Kind::Pipe) continue;
    int ends[2];
    // Close-on-exec keeps both original ends out of started programs. A program holding a copy of
    // its own input's write end would never see the end of that input.
    piped = ::pipe2(ends, O_CLOEXEC) == 0;
    if (!piped) break;
    // Standard input: the program reads ends[0]; output and error: it writes ends[1].
    childEnds[stream] = stream == STDIN_FILENO ? ends[0] : ends[1];
    fds_[stream].reset(stream == STDIN_FILENO ? ends[1] : ends[0]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int stream = 0; stream < 3; ++stream) {
    switch (streams[stream]->kind) {
      case Stream::Kind::Pipe:
        // The duplicate made by dup2 does not carry close-on-exec, so it survives into the program
        // as descriptor 0, 1 or 2.
        posix_spawn_file_actions_adddup2(&actions, childEnds[stream], stream);
        break;
      case Stream::Kind::Inherit:
        break;
      case Stream::Kind::Closed:
        posix_spawn_file_actions_addclose(&actions, stream);
        break;
      case Stream::Kind::File:
        posix_spawn_file_actions_addopen(&actions, stream, streams[stream]->path.c_str(),
                                         streams[stream]->flags, 0644);
        break;
    }
  }
  // Actions run in the order they were added, so a relative File path is resolved before the
  // directory changes, but a relative `program` after it.
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the program would inherit the
  // setting made by ignoreSigpipeOnce(). The set counts only with the flag below.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envPointers = pointers(env);
  pid_t pid = -1;
  // posix_spawn returns an error number, not -1 with errno; a failed pipe takes the same non-zero
  // path.
  int spawned = piped ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argvPointers.data(),
                                    envPointers.data())
                      : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The test must not keep these ends: with a write end still open here, reading the program's
  // output would never reach its end.
  for (int end : childEnds) {
    if (end >= 0) ::close(end);
  }
  if (spawned != 0) {
    for (OwnedFd& fd : fds_) fd.reset();
    return;
  }
  pid_ = pid;
}

// A moved-from Child has no process of its own unless the move gave it one, and started() covers
// both cases.
Child::~Child() {
  if (started() && !ended_) {
    ::kill(pid_, SIGKILL);
    (void)wait(10s);
  }
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Swapping hands this object's former process to `other`, so it is killed when `other` is
// destroyed, not at the assignment.
Child& Child::operator=(Child&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(fds_, other.fds_);
  std::swap(ended_, other.ended_);
  return *this;
}

// One deadline covers all of `bytes`, not each piece, and false may come after part of them was
// written. Empty input succeeds even without a pipe.
bool Child::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    int in = fds_[STDIN_FILENO].get();
    if (in < 0) return false;
    // Small writes after a poll, so a program that stops reading cannot block the test forever.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{in, POLLOUT, 0};
    // A negative timeout would make poll wait without limit, so time already used up becomes 0,
    // which still checks once.
    int polled = ::poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & (POLLERR | POLLHUP)) != 0) return false;
    // On Linux a pipe polls as writable when PIPE_BUF bytes fit, so a piece of that size does not
    // block. With 4096, 10000 bytes go out as 4096, 4096 and 1808.
    ssize_t written = ::write(in, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void Child::sendSignal(int signal) const {
  // Both conditions matter: kill with pid -1 would signal every process the test may reach, and a
  // reaped pid can belong to another process.
  if (started() && !ended_) ::kill(pid_, signal);
}

bool Child::endsWithin(std::chrono::milliseconds timeout) {
  if (!started() || ended_) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid then stays 0, which is
    // why it is compared below.
    siginfo_t info{};
    // WNOWAIT leaves the process to be reaped by wait().
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return true;
    }
    // Checked after the look at the process, so a timeout of zero still gives a true answer for
    // one that has ended.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

Ending Child::wait(std::chrono::milliseconds timeout) {
  // A repeated call returns the stored ending; a program that never started reports 127.
  if (ended_ || !started()) return ended_.value_or(Ending{.exitStatus = 127});
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    // SIGKILL is sent once, and the loop then goes on until the process can be reaped.
    if (std::chrono::steady_clock::now() >= deadline && !killed) {
      killed = true;
      ::kill(pid_, SIGKILL);
    }
    std::this_thread::sleep_for(1ms);
  }
  ended_ = endingOf(status);
  ended_->timedOut = killed;
  return *ended_;
}

bool PipeReader::readUntil(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // `done` is asked before reading, so text collected earlier can satisfy it without waiting.
  while (!done(text_) && !ended_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !readSome(left)) break;
  }
  return done(text_);
}

bool PipeReader::readToEnd(std::chrono::milliseconds timeout) {
  readUntil([](const std::string&) { return false; }, timeout);
  return ended_;
}

// Each arrival starts the `quiet` period anew, so there is no limit on the total time.
void PipeReader::readUntilQuiet(std::chrono::milliseconds quiet) {
  while (!ended_ && readSome(quiet)) {
  }
}

// With "ab\ncd" collected, the first call returns "ab" and moves cursor_ to 3; "cd" stays for a
// later call until its line feed arrives. A timeout leaves cursor_ where it was.
std::optional<std::string> PipeReader::line(std::chrono::milliseconds timeout) {
  if (!readUntil([this](const std::string& text) { return text.find('\n', cursor_) != std::string::npos; },
                 timeout)) {
    return std::nullopt;
  }
  size_t end = text_.find('\n', cursor_);
  std::string line = text_.substr(cursor_, end - cursor_);
  cursor_ = end + 1;
  return line;
}

// True means that reading may go on, not that data came: an interrupted call and the end of input
// also return true, the latter with ended_ set.
bool PipeReader::readSome(std::chrono::milliseconds wait) {
  pollfd ready{fd_, POLLIN, 0};
  int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
  if (polled < 0 && errno == EINTR) return true;
  if (polled <= 0) return false;
  char buffer[65536];
  ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) ended_ = true;
  text_.append(buffer, static_cast<size_t>(n));
  return true;
}

RunningProcess::RunningProcess(const std::string& program, const ProcessOptions& options)
    : child_(program, options) {
  // Both start as ended, and collect() reopens only a stream that has a pipe, so waiting on any
  // other stream returns at once.
  out_.ended = err_.ended = true;
  if (!started()) return;
  outReader_ = collect(STDOUT_FILENO, out_);
  errReader_ = collect(STDERR_FILENO, err_);
}

// wait() also joins the readers, which use this object's members; destroying a joinable
// std::thread would terminate the test program.
RunningProcess::~RunningProcess() {
  if (started() && !finished_) {
    child_.sendSignal(SIGKILL);
    (void)wait(10s);
  }
}

// The descriptor passes from child_ to the thread, which closes it. `ended` is cleared before the
// thread exists, so that needs no lock.
std::thread RunningProcess::collect(int stream, Collected& into) {
  int fd = child_.releaseFd(stream);
  if (fd < 0) return {};
  into.ended = false;
  return std::thread([this, fd, &into] {
    char buffer[65536];
    while (true) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // Locked only after read returns, so a silent program does not hold up the methods that need
      // mutex_.
      std::lock_guard lock(mutex_);
      if (got <= 0) {
        into.ended = true;
        changed_.notify_all();
        break;
      }
      into.data.append(buffer, static_cast<size_t>(got));
      changed_.notify_all();
    }
    ::close(fd);
  });
}

bool RunningProcess::writeLine(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  return write(whole);
}

void RunningProcess::closeStdin() { child_.close(STDIN_FILENO); }

std::optional<std::string> RunningProcess::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  size_t end = std::string::npos;
  // The search comes before the look at `ended`, so complete lines are still handed out after the
  // output has ended.
  changed_.wait_for(lock, timeout, [&] {
    end = out_.data.find('\n', lineCursor_);
    return end != std::string::npos || out_.ended;
  });
  if (end == std::string::npos) return std::nullopt;
  std::string line = out_.data.substr(lineCursor_, end - lineCursor_);
  lineCursor_ = end + 1;
  return line;
}

// The wait also stops when standard error ends, so the text is searched for again. The search
// covers everything collected, including text from before the call.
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
  if (!finished_) child_.sendSignal(signal);
}

bool RunningProcess::endsWithin(std::chrono::milliseconds timeout) { return child_.endsWithin(timeout); }

// Input is closed first so that a program reading to its end can finish. The readers are joined
// before mutex_ is taken, because they need it to store the last output; the other order would
// deadlock.
ProcessResult RunningProcess::wait(std::chrono::milliseconds timeout) {
  if (finished_) return *finished_;
  ProcessResult result;
  if (!started()) {
    result.started = false;
    result.exitStatus = 127;
    return result;
  }
  closeStdin();
  Ending ending = child_.wait(timeout);
  result.exitStatus = ending.exitStatus;
  result.termSignal = ending.termSignal;
  result.timedOut = ending.timedOut;
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  std::lock_guard lock(mutex_);
  result.out = out_.data;
  result.err = err_.data;
  finished_ = result;
  return result;
}

// A failed write is ignored because a program may end without reading its input. The timeout
// applies to the write and to the wait separately.
ProcessResult runProcess(const std::string& program, const ProcessOptions& options, std::string_view input,
                         std::chrono::milliseconds timeout) {
  RunningProcess process(program, options);
  if (process.started() && !input.empty()) (void)process.write(input, timeout);
  return process.wait(timeout);
}

// For "VmRSS:    1234 kB" atol skips the blanks and stops at " kB", giving 1234. The colon test
// keeps "Vm" from matching "VmRSS". If the file cannot be opened, the loop does not run and the
// result is -1.
long statusKilobytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

}  // namespace testproc
