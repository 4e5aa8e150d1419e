#include "httpserver/http_server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/async.h"  // first: Boost 1.74's Asio needs <utility> before its coroutine headers
#include "common/free_memory.h"
#include "common/limits.h"
#include "httpserver/request_framing.h"
#include "httpserver/request_parser.h"
#include "metrics/server_metrics.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Wait before accepting again after accept() failed (out of descriptors, for example).
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};
// Read while waiting for a request's first byte; the parser reads the rest of its head.
constexpr size_t kFirstReadBytes = 1024;
constexpr std::string_view kMalformed = "Bad Request: malformed HTTP request";
constexpr std::string_view kTooBusy = "Service Unavailable: too busy";
constexpr std::string_view kTooManyFromAddress =
    "Service Unavailable: too many connections from this address";
constexpr std::string_view kShuttingDown = "Service Unavailable: the server is shutting down";
constexpr std::string_view kTooMuchHeld =
    "Service Unavailable: the server holds as much request data as it may; try again shortly";
// Bytes the JSON reader may read past a text's end; a body read into room for them is parsed in place.
constexpr std::size_t kJsonPadding = 64;

std::string_view loggedPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  return target.substr(0, std::min(target.size(), limits::kMaxLoggedPathBytes));
}

std::optional<std::string> field(const bhttp::fields& fields, std::string_view name) {
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return std::string(found->value());
}

Request headOf(const bhttp::request<bhttp::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.host = field(message, "Host");
  request.origin = field(message, "Origin");
  request.authorization = field(message, "Authorization");
  request.accept = field(message, "Accept");
  request.contentType = field(message, "Content-Type");
  request.protocolVersion = field(message, "MCP-Protocol-Version");
  request.mcpMethod = field(message, "Mcp-Method");
  request.mcpName = field(message, "Mcp-Name");
  return request;
}

Response tooLarge() {
  return plainText(
      413, fmt::format("Payload Too Large: the body may hold at most {} bytes", limits::kMaxHttpBodyBytes));
}

}  // namespace

// What the event loops share. Thread contract: the options never change, the slots keep their own
// contract, `busy` is under busyMutex and `stopping` is atomic, the acceptor and its retry timer are
// used on the first loop only, each connection on its own loop only.
struct HttpServer::Core {
  Core(logging::Logger& l, ServerOptions o) : options(o), logger(l), slots(o.connections) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, o.eventLoops); ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
    }
    acceptor.emplace(*loops.front());
  }
  asio::io_context& nextLoop() { return *loops[nextLoopIndex++ % loops.size()]; }

  void accept();
  void reject(metrics::Rejection why) const {
    if (options.counted) metrics::countRejection(why);
  }
  void requestStarted();
  void requestEnded();

  const ServerOptions options;
  const RequestHandler* handler = nullptr;  // set by start()
  logging::Logger& logger;
  // Declared before the event loop: connections still queued there use them when it is destroyed.
  ConnectionSlots slots;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> heldBytes{0};  // request bodies and replies held, all connections
  std::mutex busyMutex;
  std::condition_variable idle;
  size_t busy = 0;  // requests received and not yet answered, under busyMutex

  // Each loop is run by one thread of its own, so nothing on a loop needs a lock.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t nextLoopIndex = 0;  // the acceptor's loop only
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
};

namespace {

// One client connection, on one loop. Its steps run one after another; while the handler serves a
// request, a closed connection stops the request's call.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Core& core) : stream_(std::move(socket)), core_(core) {}
  ~Connection() {
    releaseHeld();
    finishRequest();
    core_.slots.release(slot_);
    if (slot_ != 0 && core_.options.counted) metrics::serverMetrics().openConnections.sub();
  }

  // Takes a slot, perhaps that of an older connection not yet let in, or refuses the connection.
  void start() {
    beast::error_code error;
    tcp::endpoint peer = stream_.socket().remote_endpoint(error);
    if (error) return;  // the client is gone already
    ConnectionSlots::Admission admission =
        core_.slots.admit(peer.address().to_string(), [weak = weak_from_this()] {
          if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->displace(); });
        });
    if (admission.refusal != ConnectionSlots::Refusal::None) return refuse(admission.refusal);
    slot_ = admission.ticket;
    if (core_.options.counted) metrics::serverMetrics().openConnections.add();
    if (admission.closeDisplaced) admission.closeDisplaced();
    readHeader();
  }

 private:
  // No slot: a short 503 written at once (it fits the socket's empty buffer) and closed.
  void refuse(ConnectionSlots::Refusal why) {
    const bool address = why == ConnectionSlots::Refusal::AddressFull;
    core_.reject(address ? metrics::Rejection::TooManyFromAddress : metrics::Rejection::TooManyConnections);
    std::string_view text = address ? kTooManyFromAddress : kTooBusy;
    std::string reply = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: {}\r\nContent-Length: {}\r\nRetry-After: 1\r\n"
        "Connection: close\r\n\r\n{}",
        kPlainText, text.size(), text);
    beast::error_code ignored;
    tcp::socket& socket = stream_.socket();
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(reply), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    if (address) {
      core_.logger.info("http: refused a connection: {} already open from its address",
                        core_.options.connections.perAddress);
    } else {
      core_.logger.info("http: refused a connection: {} already open", core_.options.connections.connections);
    }
  }

  void displace() {
    core_.logger.info("http: closed the oldest connection not yet let in, to make room for a new one");
    core_.reject(metrics::Rejection::Displaced);
    close();
  }

  void readHeader() {
    request_ = {};  // a request refused while its headers are read is logged without the last one's
    parser_.emplace();
    limitToHead(*parser_);
    if (buffer_.size() != 0) return readHead();  // the next request's first bytes came with the last one
    // The head's own time starts with its first byte, so waiting for it does not shorten it.
    stream_.expires_after(core_.options.idleLimit);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = shared_from_this()](beast::error_code error, size_t read) {
                              if (error) return self->close();
                              self->buffer_.commit(read);
                              self->readHead();
                            });
  }

  void readHead() {
    stream_.expires_after(core_.options.headReadLimit);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, size_t) { self->onHeader(error); });
  }

  void onHeader(beast::error_code error) {
    if (error == bhttp::error::header_limit) {
      startRequest();
      core_.reject(metrics::Rejection::HeadersTooLarge);
      return replyAndClose(plainText(431, "Request Header Fields Too Large"));
    }
    if (isMalformed(error)) {
      startRequest();
      core_.reject(metrics::Rejection::Malformed);
      return replyAndClose(plainText(400, kMalformed));
    }
    if (error) return close();  // the client left, or sent nothing in time
    startRequest();
    const auto& message = parser_->get();
    request_ = headOf(message);
    keepAlive_ = message.keep_alive();
    if (core_.stopping.load()) {
      core_.reject(metrics::Rejection::ShuttingDown);
      return replyAndClose(plainText(503, kShuttingDown));
    }
    if (std::optional<Response> refused = framingRefusal(message, parser_->chunked())) {
      core_.reject(metrics::Rejection::Framing);
      return replyAndClose(std::move(*refused));
    }
    asio::co_spawn(
        stream_.get_executor(),
        [self = shared_from_this()]() -> Async<void> {
          std::optional<Response> early = co_await self->core_.handler->screen(self->request_);
          self->onScreened(std::move(early));
        },
        asio::detached);
  }

  void onScreened(std::optional<Response> early) {
    if (early) {
      if (!parser_->is_done()) keepAlive_ = false;  // the unread body would be taken for the next request
      return write(std::move(*early));
    }
    const auto& message = parser_->get();
    core_.slots.markScreened(slot_);
    if (!limitToBody(*parser_)) {
      core_.reject(metrics::Rejection::BodyTooLarge);
      return refuseScreened(tooLarge());
    }
    // The body is counted before it is read (a chunked one at the most it may hold), and read into
    // room with the JSON reader's padding, so that it is parsed where it lies.
    const std::size_t bodyBytes = parser_->content_length()
                                      ? static_cast<std::size_t>(*parser_->content_length())
                                      : limits::kMaxHttpBodyBytes;
    if (!hold(bodyBytes * limits::kHeldBytesPerBodyByte)) {
      core_.reject(metrics::Rejection::MemoryBudget);
      Response busy = plainText(503, kTooMuchHeld);
      busy.headers.emplace_back("Retry-After", "1");
      return refuseScreened(std::move(busy));
    }
    if (parser_->content_length()) parser_->get().body().reserve(bodyBytes + kJsonPadding);
    auto expect = message.find(bhttp::field::expect);
    if (expect != message.end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(core_.options.writeLimit);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code written, size_t) {
                          if (written) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(core_.options.bodyReadLimit);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code error, size_t) { self->onBody(error); });
  }

  void onBody(beast::error_code error) {
    if (error == bhttp::error::body_limit) {
      core_.reject(metrics::Rejection::BodyTooLarge);
      return refuseScreened(tooLarge());
    }
    if (isMalformed(error)) {
      core_.reject(metrics::Rejection::Malformed);
      return refuseScreened(plainText(400, kMalformed));
    }
    // A timed-out stream is already closed: nothing can be sent, the access entry says 408.
    if (error == beast::error::timeout) status_ = 408;
    if (error) return close();
    request_.body = std::move(parser_->get().body());
    auto call = std::make_shared<calls::Call>(std::string(), calls::Clock::now() + limits::kCallDeadline);
    watchForDisconnect(call);
    asio::co_spawn(
        stream_.get_executor(),
        [self = shared_from_this(), call]() -> Async<void> {
          Response response = co_await self->core_.handler->serve(self->request_, call);
          boost::system::error_code ignored;
          self->stream_.socket().cancel(ignored);  // ends the watch for a disconnect
          if (call->stopReason() == calls::StopReason::Disconnected) co_return self->close();
          self->write(std::move(response));
        },
        asio::detached);
  }

  // A client that closes its connection while its request is served has given up on it: the
  // call is stopped, and with it its registry transfers. Bytes that arrive instead (a pipelined
  // request) end the watch; they wait in the socket for the next read.
  void watchForDisconnect(const std::shared_ptr<calls::Call>& call) {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), call](beast::error_code error) {
          if (error) return;
          char byte;
          ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            call->stop(calls::StopReason::Disconnected);
          }
        });
  }

  void replyAndClose(Response response) {
    keepAlive_ = false;
    write(std::move(response));
  }

  // A refusal of a request its handler let in, with what the handler adds to its answers.
  void refuseScreened(Response response) {
    core_.handler->decorate(request_, response);
    replyAndClose(std::move(response));
  }

  // Counts `bytes` against the server's budget; false, counting nothing, when they do not fit.
  bool hold(std::size_t bytes) {
    std::size_t held = core_.heldBytes.load();
    do {
      if (held + bytes > core_.options.maxHeldBytes) return false;
    } while (!core_.heldBytes.compare_exchange_weak(held, held + bytes));
    held_ += bytes;
    return true;
  }

  // Gives back what this connection's request held, and the heap's free memory after a large one.
  void releaseHeld() {
    if (held_ == 0) return;
    core_.heldBytes.fetch_sub(held_);
    const std::size_t released = held_;
    held_ = 0;
    request_.body = {};
    reply_.body() = {};
    memory::releaseFreeMemoryAfter(released);
  }

  void write(Response response) {
    status_ = response.status;
    reply_ = {};
    reply_.version(11);
    reply_.result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) reply_.set(name, value);
    if (!response.contentType.empty()) reply_.set(bhttp::field::content_type, response.contentType);
    reply_.body() = std::move(response.body);
    reply_.keep_alive(keepAlive_ && !core_.stopping.load());
    reply_.prepare_payload();
    if (status_ == 204) reply_.erase(bhttp::field::content_length);  // a 204 must not carry one (RFC 9110)
    // The reply is held already: it counts whatever the budget says, and past the budget a reader
    // that is slow to take it is cut off sooner.
    const std::size_t replyBytes = reply_.body().size();
    held_ += replyBytes;
    const bool overBudget = core_.heldBytes.fetch_add(replyBytes) + replyBytes > core_.options.maxHeldBytes;
    stream_.expires_after(overBudget ? std::min<std::chrono::milliseconds>(core_.options.writeLimit,
                                                                           limits::kHttpWriteLimitOverBudget)
                                     : core_.options.writeLimit);
    bhttp::async_write(stream_, reply_, [self = shared_from_this()](beast::error_code error, size_t) {
      self->onWritten(error);
    });
  }

  void onWritten(beast::error_code error) {
    bool again = !error && reply_.keep_alive();
    releaseHeld();
    finishRequest();
    if (!again) return close();
    readHeader();
  }

  void startRequest() {
    started_ = Clock::now();
    inRequest_ = true;
    status_ = 0;
    core_.requestStarted();
  }

  // Ends the request with its access entry: when its reply is written, or when the connection ends first.
  void finishRequest() {
    if (!inRequest_) return;
    inRequest_ = false;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    core_.logger.info("http request method={} path={} status={} duration_ms={:.1f}", request_.method,
                      loggedPath(request_.target), status_, ms);
    core_.requestEnded();
  }

  void close() {
    releaseHeld();
    finishRequest();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  HttpServer::Core& core_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bhttp::response<bhttp::string_body> reply_;
  Request request_;
  ConnectionSlots::Ticket slot_ = 0;  // 0 until admitted
  std::size_t held_ = 0;              // of the server's held bytes, this connection's request's
  bool keepAlive_ = false;
  bool inRequest_ = false;
  int status_ = 0;
  Clock::time_point started_;
};

}  // namespace

void HttpServer::Core::accept() {
  asio::io_context& loop = nextLoop();
  acceptor->async_accept(loop, [this, &loop](beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (error) {
      logger.error("http: accept failed: {}", error.message());
      acceptRetry.emplace(*loops.front(), kAcceptRetryDelay);
      acceptRetry->async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // each reply is one write; send it at once
    auto connection = std::make_shared<Connection>(std::move(socket), *this);
    asio::post(loop, [connection] { connection->start(); });
    accept();
  });
}

void HttpServer::Core::requestStarted() {
  std::lock_guard lock(busyMutex);
  ++busy;
}

void HttpServer::Core::requestEnded() {
  std::lock_guard lock(busyMutex);
  if (--busy == 0) idle.notify_all();
}

bool isLoopbackAddress(const std::string& host) {
  beast::error_code error;
  asio::ip::address address = asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

HttpServer::HttpServer(std::unique_ptr<Core> core) : core_(std::move(core)) {}

HttpServer::~HttpServer() {
  core_->keepRunning.clear();
  for (auto& loop : core_->loops) loop->stop();
  for (std::thread& thread : core_->threads) thread.join();
  // Connections still queued on the loops go with them, before the acceptor and the counters.
  core_->acceptRetry.reset();
  core_->acceptor.reset();
  core_->loops.clear();
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& host, uint16_t port,
                                                       logging::Logger& logger, ServerOptions options) {
  beast::error_code error;
  asio::ip::address address = asio::ip::make_address(host, error);
  if (error) return makeError(fmt::format("invalid listen address \"{}\": not an IP address", host));
  auto core = std::make_unique<Core>(logger, options);
  tcp::endpoint endpoint(address, port);
  auto failed = [&](std::string_view step) {
    std::string_view open = address.is_v6() ? "[" : "", close = address.is_v6() ? "]" : "";
    return makeError(
        fmt::format("listen on {}{}{}:{}: {}: {}", open, host, close, port, step, error.message()));
  };
  core->acceptor->open(endpoint.protocol(), error);
  if (error) return failed("open");
  core->acceptor->set_option(asio::socket_base::reuse_address(true), error);
  if (error) return failed("set option");
  core->acceptor->bind(endpoint, error);
  if (error) return failed("bind");
  core->acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) return failed("listen");
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

std::string HttpServer::address() const {
  beast::error_code error;
  tcp::endpoint local = core_->acceptor->local_endpoint(error);
  asio::ip::address ip = local.address();
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), local.port())
                    : fmt::format("{}:{}", ip.to_string(), local.port());
}

void HttpServer::start(const RequestHandler& handler) {
  core_->handler = &handler;
  for (auto& loop : core_->loops) core_->keepRunning.push_back(asio::make_work_guard(*loop));
  asio::post(*core_->loops.front(), [core = core_.get()] { core->accept(); });
  for (auto& loop : core_->loops) core_->threads.emplace_back([&loop = *loop] { loop.run(); });
}

bool HttpServer::drain(std::chrono::milliseconds limit) {
  core_->stopping.store(true);
  asio::post(*core_->loops.front(), [core = core_.get()] {
    beast::error_code ignored;
    core->acceptor->close(ignored);
    if (core->acceptRetry) core->acceptRetry->cancel();
  });
  std::unique_lock lock(core_->busyMutex);
  return core_->idle.wait_for(lock, limit, [this] { return core_->busy == 0; });
}

}  // namespace httpserver
