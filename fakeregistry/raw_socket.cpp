#include "raw_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace fakeregistry {

namespace {

void writeRaw(const httplib::Request& req, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = req.ssl != nullptr
                       ? SSL_write(const_cast<SSL*>(req.ssl), data.data(), static_cast<int>(data.size()))
                       : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

}  // namespace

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
  if (!route.cacheControl.empty()) head += "Cache-Control: " + route.cacheControl + "\r\n";
  head += "Connection: close\r\n\r\n";
  writeRaw(req, fd, head);
  writeRaw(req, fd, std::string_view(route.body).substr(0, sent));
  if (req.ssl != nullptr) SSL_shutdown(const_cast<SSL*>(req.ssl));
  shutdown(fd, SHUT_RDWR);
}

}  // namespace fakeregistry
