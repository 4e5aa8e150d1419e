/*
 * Runs the fake registry as a child process and learns its address from the first line it prints.
 * The constructor and launch share start, which writes the routes file, makes a certificate if
 * asked, spawns the child and reads the port; they differ in how a failure is reported.
 * requestTargets reads back the log file named on the child's command line, and stop ends the
 * child.
 */
#include "tests/fake_registry_fixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr auto kStopTimeout = 5s;
constexpr std::string_view kListening = "listening on 127.0.0.1:";

// Reads the fake's first output line, waiting at most kStartTimeout.
bool readFirstLine(int fd, std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  char c = 0;
  while (true) {
    // Recomputed for each byte, so a child that prints slowly cannot stretch the total wait beyond
    // the limit.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
    // Reading single bytes leaves whatever follows the newline in the pipe. End of file, as when
    // the child exits early, counts as failure, and line keeps the partial text for the error
    // message.
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

FakeRegistry::FakeRegistry(std::string_view routes, Options options) : inTest_(true) {
  if (Status started = start(routes, options); !started) {
    ADD_FAILURE() << "fake registry did not start: " << started.error().text;
    // The child may be alive even though its first line was wrong or late; ending it makes
    // running() false.
    stop();
  }
}

Result<std::unique_ptr<FakeRegistry>> FakeRegistry::launch(std::string_view routes, const Options& options) {
  // The default constructor is private, so make_unique cannot call it. It leaves inTest_ false,
  // which keeps stop from recording test failures.
  std::unique_ptr<FakeRegistry> fake(new FakeRegistry());
  if (Status started = fake->start(routes, options); !started) return std::move(started).error();
  return fake;
}

FakeRegistry::~FakeRegistry() { stop(); }

Status FakeRegistry::start(std::string_view routes, const Options& options) {
  if (options.binary.empty()) return makeError("the fake-registry target was not built");
  if (!directory_.made()) return makeError("cannot make a temporary directory");
  std::string routesFile = directory_.file("routes.txt");
  // The temporary stream is closed at the end of this statement, so the routes are written out
  // before the child starts.
  std::ofstream(routesFile, std::ios::binary) << routes;

  testproc::ProcessOptions process;
  process.args = {"--routes", routesFile, "--fixtures", options.fixturesDir};
  process.in = testproc::Stream::inherit();
  process.err = options.err;
  if (options.logRequests)
    process.args.insert(process.args.end(), {"--request-log", directory_.file("requests.log")});
  if (options.tls) {
    std::string cert = directory_.file("cert.pem"), key = directory_.file("key.pem");
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return makeError("openssl could not make a certificate");
    process.args.insert(process.args.end(), {"--tls", cert, key});
  }

  child_ = std::make_unique<testproc::Child>(options.binary, process);
  if (!child_->started()) return makeError("cannot run " + options.binary);
  std::string line;
  if (!readFirstLine(child_->fd(STDOUT_FILENO), line) || !line.starts_with(kListening)) {
    return makeError("no \"listening on\" line (got \"" + line + "\")");
  }
  port_ = std::atoi(line.c_str() + kListening.size());
  baseUrl_ = std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  tls_ = options.tls;
  return {};
}

std::vector<std::string> FakeRegistry::requestTargets() const {
  std::vector<std::string> targets;
  // If there is no log, as when logRequests is off, the stream fails to open and the list comes
  // back empty.
  std::ifstream log(directory_.file("requests.log"));
  for (std::string line; std::getline(log, line);) targets.push_back(line);
  return targets;
}

void FakeRegistry::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!running()) return;
  child_->sendSignal(SIGTERM);
  if (child_->wait(kStopTimeout).timedOut && inTest_) ADD_FAILURE() << "fake registry ignored SIGTERM";
  child_.reset();
}
