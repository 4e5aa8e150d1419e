// Load driver for the http command: the built server on loopback against the fake registry
// (testdata/interop, answering at once and after 20 ms), driven by 1, 16 and 64 keep-alive clients
// that each send searchModules calls one after another. Prints calls per second and p50/p99
// latency as a markdown table.
//
// Usage: http_load [SECONDS_PER_RUN [SERVER]]   (default 3 s, every run bounded by it; the server
// binary built beside it unless another is named, so that two builds are measured by one driver)
// The server gets this environment: with CORVANE_MCP_TOKEN or the OAuth settings set, put the token
// every request is to carry in CORVANE_LOAD_TOKEN.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_registry_fixture.h"
#include "tests/process_util.h"
#include "tests/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kCall[] =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"searchModules","arguments":{"moduleQuery":"aws vpc"}}})";
constexpr int kClientCounts[] = {1, 16, 64};
constexpr int kRegistryDelaysMs[] = {0, 20, 200};
// Against the slowest registry, many clients at once with one call each instead of the loops.
constexpr int kBurstDelayMs = 200;
constexpr int kBurstClients = 1000;

// The server's standard output is dropped and its standard error goes to `stderrPath`.
std::unique_ptr<testproc::Child> startServer(const std::string& binary, const std::string& stderrPath) {
  return std::make_unique<testproc::Child>(
      binary,
      testproc::ProcessOptions{.args = {"http", "--listen", "127.0.0.1:0"},
                               .in = testproc::Stream::inherit(),
                               .out = testproc::Stream::file("/dev/null", O_WRONLY),
                               .err = testproc::Stream::file(stderrPath, O_WRONLY | O_CREAT | O_TRUNC)});
}

// Waits until `path` holds `marker` followed by a port number, and returns that number.
int waitForPort(const std::string& path, const std::string& marker) {
  for (int i = 0; i < 200; ++i) {
    std::string text = readTestFile(path);
    size_t at = text.find(marker);
    if (at != std::string::npos) {
      int port = std::atoi(text.c_str() + at + marker.size());
      if (port > 0) return port;
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// From 127.0.0.1, or from `source` (another loopback address) for clients that stand for many hosts.
int connectTo(int port, in_addr_t source = htonl(INADDR_LOOPBACK)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = source;
  if (source != htonl(INADDR_LOOPBACK) && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads its whole response; false on any failure or a status other than 200.
bool exchange(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  buffer.clear();
  size_t need = std::string::npos;
  while (buffer.size() < need) {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t length = buffer.find("Content-Length: ");
      if (length == std::string::npos || length > end) return false;
      need = end + 4 + std::strtoul(buffer.c_str() + length + 16, nullptr, 10);
    }
  }
  return buffer.compare(0, 12, "HTTP/1.1 200") == 0;
}

struct Figures {
  double callsPerSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  long failures = 0;
};

// "Authorization: Bearer …\r\n" with CORVANE_LOAD_TOKEN, else nothing.
std::string authorization() {
  const char* token = std::getenv("CORVANE_LOAD_TOKEN");
  return token == nullptr || *token == '\0' ? std::string()
                                            : "Authorization: Bearer " + std::string(token) + "\r\n";
}

Figures drive(int port, int clients, std::chrono::seconds length) {
  std::string request =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + authorization() +
      "Accept: application/json, text/event-stream\r\nContent-Length: " + std::to_string(sizeof kCall - 1) +
      "\r\n\r\n" + kCall;
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<long> failures{0};
  auto warmUpEnd = Clock::now() + 500ms;
  auto end = warmUpEnd + length;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connectTo(port);
      if (fd < 0) return void(++failures);
      std::string buffer;
      while (true) {
        auto started = Clock::now();
        if (started >= end) break;
        bool ok = exchange(fd, request, buffer);
        if (started < warmUpEnd) continue;
        if (!ok) {
          ++failures;
          break;
        }
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      }
      ::close(fd);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<double> all;
  for (const auto& each : latencies) all.insert(all.end(), each.begin(), each.end());
  std::sort(all.begin(), all.end());
  Figures figures;
  figures.failures = failures;
  if (all.empty()) return figures;
  figures.callsPerSecond = static_cast<double>(all.size()) / static_cast<double>(length.count());
  figures.p50Ms = all[all.size() / 2];
  figures.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return figures;
}

// A line of /proc/PID/status as a number (kB for memory), 0 when it is not there.
long statusValue(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// The CPU time `pid` has used so far, user and system, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Burst {
  int answered = 0;
  long threadsBefore = 0;
  long threadsMost = 0;
  long rssMostKb = 0;
  std::string firstFailure;  // the start of the first answer that was not a whole 200
};

// `clients` connections at once, one call each, all sent before any reply is read; the server's
// threads and resident memory sampled while the calls are in flight. The clients come from 100
// loopback addresses, as many hosts would: the server bounds the connections of one address.
Burst burst(int port, pid_t server, int clients) {
  std::string request =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + authorization() +
      "Accept: application/json\r\nContent-Length: " + std::to_string(sizeof kCall - 1) + "\r\n\r\n" + kCall;
  Burst figures;
  figures.threadsBefore = statusValue(server, "Threads:");
  std::vector<int> fds;
  for (int c = 0; c < clients; ++c) {
    int fd = connectTo(port, htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(c % 100)));
    if (fd >= 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      fds.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      figures.threadsMost = std::max(figures.threadsMost, statusValue(server, "Threads:"));
      figures.rssMostKb = std::max(figures.rssMostKb, statusValue(server, "VmRSS:"));
      std::this_thread::sleep_for(10ms);
    }
  });
  for (int fd : fds) {
    std::string buffer;
    // The request went out already: read its reply only.
    size_t need = std::string::npos;
    while (buffer.size() < need) {
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t end = buffer.find("\r\n\r\n");
      size_t length = buffer.find("Content-Length: ");
      if (need == std::string::npos && end != std::string::npos && length != std::string::npos) {
        need = end + 4 + std::strtoul(buffer.c_str() + length + 16, nullptr, 10);
      }
    }
    if (buffer.size() >= need && buffer.compare(0, 12, "HTTP/1.1 200") == 0) {
      ++figures.answered;
    } else if (figures.firstFailure.empty()) {
      figures.firstFailure = buffer.substr(0, 400);
    }
    ::close(fd);
  }
  sampling = false;
  sampler.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds length{argc > 1 ? std::atoi(argv[1]) : 3};
  const std::string serverBinary = argc > 2 ? argv[2] : CORVANE_SERVER_BINARY;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;  // the burst holds a thousand connections
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::string fixtures = std::string(CORVANE_TESTDATA_DIR) + "/interop";
  TemporaryDirectory temporary("corvane-http-load");
  const std::string directory = temporary.path().string();

  std::printf(
      "| registry answers after | clients | calls/s | p50 | p99 | failed |\n|---|---|---|---|---|---|\n");
  for (int delay : kRegistryDelaysMs) {
    // The same routes, each answered after `delay` ms.
    std::istringstream routes(readTestFile(fixtures + "/routes.txt"));
    std::ofstream delayed(directory + "/routes.txt");
    for (std::string line; std::getline(routes, line);) {
      size_t blank = line.find(' ');
      if (!line.empty() && line[0] == '/' && blank != std::string::npos && delay > 0) {
        line.insert(blank, " delay=" + std::to_string(delay));
      }
      delayed << line << "\n";
    }
    delayed.close();
    Result<std::unique_ptr<FakeRegistry>> fake = FakeRegistry::launch(
        readTestFile(directory + "/routes.txt"),
        {.fixturesDir = fixtures,
         .logRequests = false,
         .err = testproc::Stream::file(directory + "/fake.err", O_WRONLY | O_CREAT | O_TRUNC)});
    if (fake) setenv("CORVANE_REGISTRY_URL", (*fake)->baseUrl().c_str(), 1);
    std::unique_ptr<testproc::Child> server = startServer(serverBinary, directory + "/server.err");
    int port = waitForPort(directory + "/server.err", "listening on http://127.0.0.1:");
    if (!fake || port == 0) {
      std::fprintf(stderr, "http_load: the fake registry or the server did not start (see %s)\n",
                   directory.c_str());
      return 1;
    }
    if (delay == kBurstDelayMs) {
      Burst b = burst(port, server->pid(), kBurstClients);
      std::fprintf(stderr,
                   "http_load: %d clients at once against a %d ms registry: %d answered; threads %ld before, "
                   "%ld at most; VmRSS at most %.1f MiB\n",
                   kBurstClients, delay, b.answered, b.threadsBefore, b.threadsMost, b.rssMostKb / 1024.0);
      if (!b.firstFailure.empty())
        std::fprintf(stderr, "http_load: first failure: %s\n", b.firstFailure.c_str());
    }
    for (int clients : kClientCounts) {
      if (delay == kBurstDelayMs) break;
      const double cpuBefore = cpuSeconds(server->pid());
      Figures f = drive(port, clients, length);
      std::printf("| %d ms | %d | %.0f | %.2f ms | %.2f ms | %ld |\n", delay, clients, f.callsPerSecond,
                  f.p50Ms, f.p99Ms, f.failures);
      std::fflush(stdout);
      // The server's own cost, which a loaded machine moves less than the rate; counted against the
      // calls after the warm-up only, so it reads high by the warm-up's share: for comparing runs.
      const double calls = f.callsPerSecond * static_cast<double>(length.count());
      if (calls > 0) {
        std::fprintf(stderr, "http_load: %d ms, %d clients: server CPU %.1f us per call\n", delay, clients,
                     (cpuSeconds(server->pid()) - cpuBefore) * 1e6 / calls);
      }
    }
    std::ifstream status("/proc/" + std::to_string(server->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0 || line.rfind("Threads:", 0) == 0) {
        std::fprintf(stderr, "http_load: server after the %d ms runs: %s\n", delay, line.c_str());
      }
    }
    server->sendSignal(SIGTERM);
    server->wait();
  }
  return 0;
}
