/*
 * Turns a route into what the client gets. A request first sits through its route's delay and
 * hang, then goes one of three ways: handled directly on the connection's socket, given a provider
 * that makes the body piece by piece, or given a body held in memory. The providers run after
 * answer has returned and keep a reference to the stop flag, so the flag must outlive the server's
 * work.
 */
#include "answer.h"

#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "raw_socket.h"

namespace fakeregistry {

namespace {

// The piece of a made body sent per write.
constexpr size_t kStreamPiece = 64 << 10;

// Bodies made while they are sent: a fixed length (Content-Length) or chunked without end. Each
// stops when the client goes away or the fake stops.
void setMadeBody(const Route& route, StopFlag& stop, httplib::Response& res) {
  if (route.endless) {
    // The provider does not call sink.done(), so the body ends just when a call returns false.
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
    // The copied shared_ptr keeps the compressed data alive for as long as the provider may run.
    std::shared_ptr<const GzipBomb> bomb = route.gzipBomb;
    length = static_cast<size_t>(bomb->size());
    make = [bomb](size_t offset, size_t count, std::string& out) { bomb->append(offset, count, out); };
  }
  res.set_content_provider(length, route.contentType,
                           [&stop, make](size_t offset, size_t count, httplib::DataSink& sink) {
                             if (stop.stopped()) return false;
                             std::string piece;
                             // count is all that is still to send, so it is cut to one piece: a
                             // stream of 150000 bytes goes out as 65536, 65536 and 18928, with the
                             // stop flag looked at before each.
                             make(offset, std::min(count, kStreamPiece), piece);
                             return sink.write(piece.data(), piece.size());
                           });
}

}  // namespace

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

  // A status without a phrase in reasonFor, such as 418, also goes this way.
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
    // The socket is by now shut down or replaced, so what the library still writes for res does
    // not reach the client as a second answer.
    return;
  }
  res.status = route.status;
  if (!route.location.empty()) res.set_header("Location", route.location);
  if (!route.cacheControl.empty()) res.set_header("Cache-Control", route.cacheControl);
  if (route.streamBytes || route.endless || route.gzipBomb) {
    setMadeBody(route, stop, res);
    return;
  }
  // The body was already compressed at startup by run; just the header is missing.
  if (route.gzip) res.set_header("Content-Encoding", "gzip");
  if (route.peerPort) {
    res.set_content(std::to_string(req.remote_port), route.contentType);
    return;
  }
  res.set_content(route.body, route.contentType);
}

}  // namespace fakeregistry
