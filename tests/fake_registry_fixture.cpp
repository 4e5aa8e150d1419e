#include "fake_registry_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr std::string_view kListening = "listening on 127.0.0.1:";

// Reads the fake's first output line, waiting at most kStartTimeout.
bool readFirstLine(int fd, std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  char c = 0;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

}  // namespace

FakeRegistry::FakeRegistry(std::string_view routes, Options options) {
  std::string error;
  if (!start(routes, options, error)) {
    ADD_FAILURE() << "fake registry did not start: " << error;
    stop();
  }
}

FakeRegistry::~FakeRegistry() {
  stop();
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

bool FakeRegistry::start(std::string_view routes, const Options& options, std::string& error) {
  std::string binary = CORVANE_FAKE_REGISTRY_BINARY;
  if (binary.empty()) {
    error = "the fake-registry target was not built";
    return false;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fake-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a temporary directory";
    return false;
  }
  directory_ = pattern;
  std::string routesFile = directory_ + "/routes.txt";
  std::ofstream(routesFile, std::ios::binary) << routes;

  std::vector<std::string> args = {binary,
                                   "--routes",
                                   routesFile,
                                   "--fixtures",
                                   options.fixturesDir,
                                   "--request-log",
                                   directory_ + "/requests.log"};
  if (options.tls) {
    std::string cert = directory_ + "/cert.pem", key = directory_ + "/key.pem";
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      error = "openssl could not make a certificate";
      return false;
    }
    args.insert(args.end(), {"--tls", cert, key});
  }

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  output_ = pipeFds[0];
  if (spawned != 0) {
    error = "cannot run " + binary;
    return false;
  }
  pid_ = pid;

  std::string line;
  if (!readFirstLine(output_, line) || !line.starts_with(kListening)) {
    error = "no \"listening on\" line (got \"" + line + "\")";
    return false;
  }
  port_ = std::atoi(line.c_str() + kListening.size());
  baseUrl_ = std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  tls_ = options.tls;
  return true;
}

std::vector<std::string> FakeRegistry::requestTargets() const {
  std::vector<std::string> targets;
  std::ifstream log(directory_ + "/requests.log");
  for (std::string line; std::getline(log, line);) targets.push_back(line);
  return targets;
}

void FakeRegistry::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "fake registry ignored SIGTERM";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (output_ >= 0) {
    close(output_);
    output_ = -1;
  }
}
