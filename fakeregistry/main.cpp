// fake-registry: a stand-in for the Corvane Registry that serves canned answers on 127.0.0.1.
// Arguments: kUsage below; routes format: README.md.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "answer.h"
#include "raw_socket.h"
#include "routes.h"
#include "stop_flag.h"

namespace fakeregistry {
namespace {

constexpr char kUsage[] =
    R"(Usage: fake-registry [--routes FILE] [--fixtures DIR] [--port N] [--port-file FILE]
                     [--request-log FILE] [--tls CERT KEY]
A stand-in for the Corvane Registry: answers requests on 127.0.0.1 from a routes file.

  --routes FILE       one route per line, "TARGET [OPTION]...", '#' starts a comment (format and
                      options in fakeregistry/README.md); targets not listed answer 404 Not Found
  --fixtures DIR      directory that file= paths are relative to
  --port N            port to listen on; 0 or absent picks a free one
  --port-file FILE    also write the port number, with a line feed, to FILE (atomically)
  --request-log FILE  append every received request target to FILE, one line each, at once
  --tls CERT KEY      serve HTTPS with this certificate and private key (PEM files)
  -h, --help          print this help and exit

The first line on standard output is "listening on 127.0.0.1:PORT". SIGTERM or SIGINT stops it
(hung requests are let go) and it exits 0; bad arguments or routes exit 2.

A trial of the server with the bundled fixtures, from the source tree:
  build/fakeregistry/fake-registry --routes testdata/interop/routes.txt --fixtures testdata/interop --port 45563
  CORVANE_REGISTRY_URL=http://127.0.0.1:45563 build/corvane-mcp-server stdio
)";

struct Options {
  bool help = false;
  std::string routesFile;
  std::string fixturesDir;
  std::string portFile;
  std::string requestLog;
  std::string certFile;
  std::string keyFile;
  int port = 0;
};

// Fills options from left to right, so a repeated option keeps its last value. Help ends the
// parsing at once, and arguments after it are not looked at. On false, error holds the text to
// print; it must be empty on entry, because an empty error is how a missing value is told from an
// unknown argument.
bool parseArguments(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return true;
    }
    // Moves i on by itself, so the loop does not see the value as an argument of its own.
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string port;
    // The last branch uses the comma operator to set the error and still yield false.
    bool ok = arg == "--routes"        ? next(options.routesFile)
              : arg == "--fixtures"    ? next(options.fixturesDir)
              : arg == "--port-file"   ? next(options.portFile)
              : arg == "--request-log" ? next(options.requestLog)
              : arg == "--tls"         ? next(options.certFile) && next(options.keyFile)
              : arg == "--port"        ? next(port)
                                       : (error = "unknown argument " + std::string(arg), false);
    if (!ok) {
      if (error.empty()) error = "missing value for " + std::string(arg);
      return false;
    }
    // port is filled just when this argument was --port, so other arguments leave options.port
    // alone.
    if (!port.empty()) {
      try {
        // stoi throws when no number can be read or it does not fit an int; both exceptions end
        // here as a bad port.
        options.port = std::stoi(port);
      } catch (const std::exception&) {
        error = "bad port " + port;
        return false;
      }
    }
  }
  return true;
}

// Without a successful open, fd_ stays -1 and record does nothing, so the handler can call it
// whether or not a log was asked for.
class RequestLog {
 public:
  bool open(const std::string& path) {
    // O_APPEND makes each write land at the current end of the file and keeps the lines of earlier
    // runs.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
  }
  // One write per line, so lines from concurrent requests never interleave.
  void record(std::string_view target) {
    if (fd_ < 0) return;
    std::string line(target);
    line.push_back('\n');
    [[maybe_unused]] ssize_t written = ::write(fd_, line.data(), line.size());
  }

 private:
  int fd_ = -1;
};

std::string gzipped(std::string_view data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single Z_FINISH call can complete the stream;
  // the string is then cut to the bytes really produced.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The number is written to a neighbouring file which is then renamed, so a reader polling for path
// finds either no new file or the whole number. The inner scope closes the stream before the
// rename.
bool writePortFile(const std::string& path, int port) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Sets everything up before listening starts: a failure on the way returns 2, the end of serving
// returns 0, or 1 when the listen loop reports failure. The order matters for the signal mask, the
// bind and the port file, as noted at each.
int run(int argc, char** argv) {
  Options options;
  std::string error;
  if (!parseArguments(argc, argv, options, error)) {
    std::cerr << "fake-registry: " << error << "\n";
    return 2;
  }
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  std::string routesText;
  if (!options.routesFile.empty()) {
    std::ifstream in(options.routesFile, std::ios::binary);
    if (!in) {
      std::cerr << "fake-registry: cannot read " << options.routesFile << "\n";
      return 2;
    }
    std::ostringstream content;
    content << in.rdbuf();
    routesText = content.str();
  }
  // Without a routes file the text is empty, which parses to an empty table, and each request then
  // gets 404.
  std::optional<Routes> routes = parseRoutes(routesText, options.fixturesDir, error);
  if (!routes) {
    std::cerr << "fake-registry: " << error << "\n";
    return 2;
  }
  // Compressed once, before any worker runs. From here on the table is just read, so the handlers
  // need no lock.
  for (auto& [target, route] : *routes) {
    if (route.gzip) route.body = gzipped(route.body);
  }
  RequestLog requestLog;
  if (!options.requestLog.empty() && !requestLog.open(options.requestLog)) {
    std::cerr << "fake-registry: cannot open " << options.requestLog << "\n";
    return 2;
  }

  // Stop signals are taken by one thread with sigwait; every other thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // This has to come before the first thread is created. A thread started earlier would not have
  // the signals blocked, and one delivered there would end the process instead of reaching
  // sigwait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection that the client has closed, or that writeHandMadeAnswer has shut down,
  // would otherwise kill the process. The plain send there has MSG_NOSIGNAL, but SSL_write has no
  // such flag.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (options.certFile.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    server = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  }
  if (!server->is_valid()) {
    std::cerr << "fake-registry: cannot set up the server (certificate or key?)\n";
    return 2;
  }
  // Hung requests and idle keep-alive connections each hold a thread; have plenty (a server with
  // several event loops keeps up to 64 registry connections on each).
  server->new_task_queue = [] { return new httplib::ThreadPool(512); };
  server->set_keep_alive_max_count(1000);
  server->set_keep_alive_timeout(2);
  // Headers and body go out in two writes; with Nagle the body would wait out the client's
  // delayed ACK (about 40 ms) on every reused connection.
  server->set_tcp_nodelay(true);

  StopFlag stop;
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    requestLog.record(req.target);
    answer(*routes, stop, req, res);
  };
  server->Get(".*", handler);

  // A free port is known just after binding, so port, not options.port, is what gets announced
  // below. A failed bind of either kind ends up as -1.
  int port = options.port == 0 ? server->bind_to_any_port("127.0.0.1") : options.port;
  if (options.port != 0 && !server->bind_to_port("127.0.0.1", options.port)) port = -1;
  if (port <= 0) {
    std::cerr << "fake-registry: cannot listen on 127.0.0.1:" << options.port << "\n";
    return 2;
  }
  // Looks for a listening socket on this port, so it must follow the bind. Failure is just a
  // warning, as the server still works with the shorter queue.
  if (!widenListenBacklog(port)) std::cerr << "fake-registry: could not widen the listen backlog\n";
  if (!options.portFile.empty() && !writePortFile(options.portFile, port)) {
    std::cerr << "fake-registry: cannot write " << options.portFile << "\n";
    return 2;
  }
  // The socket is already bound and listening, so a client that reads this line can connect at
  // once, even before the accept loop runs. endl flushes, which a parent reading through a pipe
  // depends on.
  std::cout << "listening on 127.0.0.1:" << port << std::endl;

  std::atomic<bool> listenEnded{false};
  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    // Raised before the server is stopped: requests waiting on the flag hold pool threads, and
    // listen_after_bind does not return until those have finished.
    stop.raise();
    // stop() does nothing until the listen loop has started, and a signal can come first.
    while (!server->is_running()) {
      if (listenEnded.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server->stop();
  });
  bool served = server->listen_after_bind();
  // Set before the wake-up signal, so that a waiter woken by it finds the flag and leaves its
  // loop, since is_running will not become true any more.
  listenEnded = true;
  // Wakes the waiter when listening ended without a signal; harmless when it already returned.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  // The waiter uses stop, server and listenEnded by reference, so it must be finished before they
  // go out of scope.
  signalWaiter.join();
  return served ? 0 : 1;
}

}  // namespace
}  // namespace fakeregistry

int main(int argc, char** argv) { return fakeregistry::run(argc, argv); }
