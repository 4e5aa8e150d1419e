#include "app/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr char kSignalled = 's';
constexpr char kWoken = 'w';

// The handler may only write to a pipe: that is all it does.
int signalPipeWriteFd = -1;

// With a standard stream closed the pipe could take its number, and the session would then read
// or write the pipe instead of failing on the closed stream.
int aboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

void onStopSignal(int) {
  int savedErrno = errno;
  if (signalPipeWriteFd >= 0) (void)!::write(signalPipeWriteFd, &kSignalled, 1);
  errno = savedErrno;
}

}  // namespace

StopSignal::StopSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    readFd_ = aboveStandardStreams(fds[0]);
    writeFd_ = aboveStandardStreams(fds[1]);
    // A full pipe must never block the handler; one byte is enough to wake the waiter.
    ::fcntl(writeFd_, F_SETFL, O_NONBLOCK);
  }
  signalPipeWriteFd = writeFd_;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads and writes elsewhere go on undisturbed
  ::sigaction(SIGINT, &action, &previousInterrupt_);
  ::sigaction(SIGTERM, &action, &previousTerminate_);
}

StopSignal::~StopSignal() {
  ::sigaction(SIGINT, &previousInterrupt_, nullptr);
  ::sigaction(SIGTERM, &previousTerminate_, nullptr);
  signalPipeWriteFd = -1;
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

bool StopSignal::waitForSignalOrWake() {
  char byte = 0;
  while (true) {
    // poll, unlike read, is never restarted after a handler, so a handler that a runtime defers
    // (ThreadSanitizer does) still runs before the wait goes on.
    pollfd readable{readFd_, POLLIN, 0};
    if (::poll(&readable, 1, -1) < 0 && errno == EINTR) continue;
    ssize_t n = ::read(readFd_, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return false;  // no pipe to wait on: treat as woken, the caller then joins the session
  }
  if (byte != kSignalled) return false;
  source_.request_stop();
  return true;
}

void StopSignal::keepAwayFromThisThread() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void StopSignal::wake() { (void)!::write(writeFd_, &kWoken, 1); }
