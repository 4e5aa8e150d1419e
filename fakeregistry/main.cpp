// fake-registry: a stand-in for the Corvane Registry that serves canned answers on 127.0.0.1.
//
//   fake-registry [--routes FILE] [--fixtures DIR] [--port N] [--port-file FILE]
//                 [--request-log FILE] [--tls CERT KEY]
//
// --routes      routes file: one route per line, "TARGET [OPTION]...", '#' starts a comment
//               (format and options in README.md); targets not listed answer 404 Not Found
// --fixtures    directory that `file=` paths are relative to
// --port        port to listen on; 0 or absent picks a free one
// --port-file   also write the port number, with a line feed, to this file (atomically)
// --request-log append every received request target to this file, one line each, at once
// --tls         serve HTTPS with this certificate and private key (PEM files)
//
// The first line on standard output is "listening on 127.0.0.1:PORT". SIGTERM or SIGINT stops it
// cleanly (hung requests are let go) and it exits 0; bad arguments or routes exit 2.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "routes.h"

namespace fakeregistry {
namespace {

struct Options {
  std::string routesFile;
  std::string fixturesDir;
  std::string portFile;
  std::string requestLog;
  std::string certFile;
  std::string keyFile;
  int port = 0;
};

bool parseArguments(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string port;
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
    if (!port.empty()) {
      try {
        options.port = std::stoi(port);
      } catch (const std::exception&) {
        error = "bad port " + port;
        return false;
      }
    }
  }
  return true;
}

// Set once a stop signal arrives; hung and delayed requests wait on it.
class StopFlag {
 public:
  void raise() {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // Waits up to `duration` (forever when nullopt); true when the fake is stopping.
  bool stopped() {
    std::lock_guard guard(mutex_);
    return stopped_;
  }
  bool waitFor(std::optional<std::chrono::milliseconds> duration) {
    std::unique_lock lock(mutex_);
    if (!duration) {
      changed_.wait(lock, [&] { return stopped_; });
      return true;
    }
    return changed_.wait_for(lock, *duration, [&] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

class RequestLog {
 public:
  bool open(const std::string& path) {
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

// The statuses whose phrase cpp-httplib sends right; any other is written by hand.
std::string_view reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string gzipped(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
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

// cpp-httplib hides the connection's socket; find it by the request's two endpoints.
int connectionSocket(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET)
      continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port &&
        req.remote_addr == address) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// cpp-httplib listens with a backlog of 5, so a burst of parallel connects (a client running 16
// transfers at once) overflows it and the dropped SYNs come back a second or more later. Listening
// again on the bound socket with the system's maximum widens the queue.
bool widenListenBacklog(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool widened = false;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(dir)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in local{};
    socklen_t localSize = sizeof local;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    widened = ::listen(fd, SOMAXCONN) == 0;
  }
  closedir(dir);
  return widened;
}

void writeRaw(const httplib::Request& req, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = req.ssl != nullptr
                       ? SSL_write(const_cast<SSL*>(req.ssl), data.data(), static_cast<int>(data.size()))
                       : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

// Aborts the connection with a TCP reset. The server closes the descriptor itself later, so a
// fresh unconnected socket takes its number instead of closing it here.
void resetConnection(int fd) {
  linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  int placeholder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  dup2(placeholder, fd);
  close(placeholder);
}

// Writes the answer by hand for what cpp-httplib cannot send: a reason phrase of our own (or
// none, as for statuses outside reasonFor) and a body shorter than its Content-Length. The
// connection is closed afterwards.
void writeHandMadeAnswer(const httplib::Request& req, int fd, const Route& route) {
  std::string reason = route.reason ? *route.reason : std::string(reasonFor(route.status));
  size_t sent = route.truncate ? route.body.size() / 2 : route.body.size();
  size_t declared = route.truncate ? std::max<size_t>(route.body.size(), 1) : route.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + reason + "\r\n";
  head += "Content-Type: " + route.contentType + "\r\n";
  head += "Content-Length: " + std::to_string(declared) + "\r\n";
  if (route.gzip) head += "Content-Encoding: gzip\r\n";
  if (!route.location.empty()) head += "Location: " + route.location + "\r\n";
  head += "Connection: close\r\n\r\n";
  writeRaw(req, fd, head);
  writeRaw(req, fd, std::string_view(route.body).substr(0, sent));
  if (req.ssl != nullptr) SSL_shutdown(const_cast<SSL*>(req.ssl));
  shutdown(fd, SHUT_RDWR);
}

// The piece of a made body sent per write.
constexpr size_t kStreamPiece = 64 << 10;

// Bodies made while they are sent: a fixed length (Content-Length) or chunked without end. Each
// stops when the client goes away or the fake stops.
void setMadeBody(const Route& route, StopFlag& stop, httplib::Response& res) {
  if (route.endless) {
    res.set_chunked_content_provider(route.contentType, [&stop](size_t offset, httplib::DataSink& sink) {
      if (stop.stopped()) return false;
      std::string piece;
      appendEndlessBytes(offset, kStreamPiece, piece);
      return sink.write(piece.data(), piece.size());
    });
    return;
  }
  size_t length = 0;
  std::function<void(size_t, size_t, std::string&)> make;
  if (route.streamBytes) {
    length = *route.streamBytes;
    make = [size = length](size_t offset, size_t count, std::string& out) {
      appendGeneratedBytes(size, offset, count, out);
    };
  } else {
    res.set_header("Content-Encoding", "gzip");
    std::shared_ptr<const GzipBomb> bomb = route.gzipBomb;
    length = static_cast<size_t>(bomb->size());
    make = [bomb](size_t offset, size_t count, std::string& out) { bomb->append(offset, count, out); };
  }
  res.set_content_provider(length, route.contentType,
                           [&stop, make](size_t offset, size_t count, httplib::DataSink& sink) {
                             if (stop.stopped()) return false;
                             std::string piece;
                             make(offset, std::min(count, kStreamPiece), piece);
                             return sink.write(piece.data(), piece.size());
                           });
}

void answer(const Routes& routes, StopFlag& stop, const httplib::Request& req, httplib::Response& res) {
  const Route* found = findRoute(routes, req.target);
  if (found == nullptr) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  const Route& route = *found;
  if (route.delayMs > 0 && stop.waitFor(std::chrono::milliseconds(route.delayMs))) return;
  if (route.hang) stop.waitFor(std::nullopt);

  bool handMade = route.reason.has_value() || route.truncate || reasonFor(route.status).empty();
  if (route.hang || route.reset || handMade) {
    int fd = connectionSocket(req);
    if (fd < 0) {
      std::cerr << "fake-registry: no socket found for " << req.target << std::endl;
      res.status = 500;
      return;
    }
    if (route.hang || route.reset) {
      resetConnection(fd);  // a hung request let go at stop gets no answer either
    } else {
      writeHandMadeAnswer(req, fd, route);
    }
    return;
  }
  res.status = route.status;
  if (!route.location.empty()) res.set_header("Location", route.location);
  if (route.streamBytes || route.endless || route.gzipBomb) {
    setMadeBody(route, stop, res);
    return;
  }
  if (route.gzip) res.set_header("Content-Encoding", "gzip");
  if (route.peerPort) {
    res.set_content(std::to_string(req.remote_port), route.contentType);
    return;
  }
  res.set_content(route.body, route.contentType);
}

bool writePortFile(const std::string& path, int port) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int run(int argc, char** argv) {
  Options options;
  std::string error;
  if (!parseArguments(argc, argv, options, error)) {
    std::cerr << "fake-registry: " << error << "\n";
    return 2;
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
  std::optional<Routes> routes = parseRoutes(routesText, options.fixturesDir, error);
  if (!routes) {
    std::cerr << "fake-registry: " << error << "\n";
    return 2;
  }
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
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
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
  // Hung requests and idle keep-alive connections each hold a thread; have plenty.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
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

  int port = options.port == 0 ? server->bind_to_any_port("127.0.0.1") : options.port;
  if (options.port != 0 && !server->bind_to_port("127.0.0.1", options.port)) port = -1;
  if (port <= 0) {
    std::cerr << "fake-registry: cannot listen on 127.0.0.1:" << options.port << "\n";
    return 2;
  }
  if (!widenListenBacklog(port)) std::cerr << "fake-registry: could not widen the listen backlog\n";
  if (!options.portFile.empty() && !writePortFile(options.portFile, port)) {
    std::cerr << "fake-registry: cannot write " << options.portFile << "\n";
    return 2;
  }
  std::cout << "listening on 127.0.0.1:" << port << std::endl;

  std::atomic<bool> listenEnded{false};
  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    stop.raise();
    // stop() does nothing until the listen loop has started, and a signal can come first.
    while (!server->is_running()) {
      if (listenEnded.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server->stop();
  });
  bool served = server->listen_after_bind();
  listenEnded = true;
  // Wakes the waiter when listening ended without a signal; harmless when it already returned.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  return served ? 0 : 1;
}

}  // namespace
}  // namespace fakeregistry

int main(int argc, char** argv) { return fakeregistry::run(argc, argv); }
