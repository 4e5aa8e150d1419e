// The HTTP/1.1 server: an event-driven listener (Boost.Beast on Asio) that reads requests under
// time and size limits, has a RequestHandler serve each as a coroutine on the connection's event
// loop, keeps connections alive, bounds their number, logs one access entry per request and
// drains on stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/limits.h"
#include "common/result.h"
#include "httpserver/connection_slots.h"
#include "httpserver/http_message.h"
#include "log/logger.h"

namespace httpserver {

// Whether `host`, an IP literal, is a loopback address (127.0.0.0/8, ::1).
bool isLoopbackAddress(const std::string& host);

// How long a connection may take over each step, and how many may be open; limits.h gives the
// reasons for the defaults.
struct ServerOptions {
  // Waiting for a request's first byte, on a new connection or a kept-alive one.
  std::chrono::milliseconds idleLimit = limits::kHttpIdleLimit;
  // From a request's first byte to the end of its headers.
  std::chrono::milliseconds headReadLimit = limits::kHttpHeadReadLimit;
  std::chrono::milliseconds bodyReadLimit = limits::kHttpBodyReadLimit;
  // Taking a reply (or a 100 Continue).
  std::chrono::milliseconds writeLimit = limits::kHttpWriteLimit;
  SlotLimits connections;
  // Request and reply bytes held at once, all connections together.
  std::size_t maxHeldBytes = limits::kMaxHttpHeldBytes;
  // Event loops, each run by one thread of its own: the server's threads, whatever the load.
  std::size_t eventLoops = 1;
  // Its connections and refusals count in the server's metrics (off for the metrics port's own).
  bool counted = true;
};

// Thread contract: create, start, drain and destroy from one thread; the handler and the logger
// are used from the server's own threads until the object is destroyed.
class HttpServer {
 public:
  // Binds `host` (an IPv4 or IPv6 literal) and `port` (0: a free one) and listens.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& host, uint16_t port,
                                                    logging::Logger& logger, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "127.0.0.1:8080" or "[::1]:8080", with the port actually bound.
  std::string address() const;

  // Starts accepting and serving on the server's threads (one per event loop); `handler` must
  // outlive this object.
  void start(const RequestHandler& handler);
  // Stops accepting and waits until every request already received is answered or `limit` has
  // passed; true when none is left. Replies sent meanwhile close their connections, and a request
  // that arrives meanwhile on a kept-alive connection gets 503.
  bool drain(std::chrono::milliseconds limit);

  struct Core;

 private:
  explicit HttpServer(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace httpserver
