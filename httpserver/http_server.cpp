#include "httpserver/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/limits.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Threads that run the event loop: parsing and writing are cheap, the handlers run on the workers.
constexpr unsigned kEventThreads = 4;
// Wait before accepting again after accept() failed (out of descriptors, for example).
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};
constexpr std::string_view kText = "text/plain; charset=utf-8";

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

// A parse error of the request itself, as opposed to the client leaving or the time running out.
bool isMalformed(beast::error_code error) {
  return error && error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
}

Response plain(int status, std::string_view body) {
  return {status, std::string(kText), std::string(body), {}};
}

Response tooLarge() {
  return plain(
      413, fmt::format("Payload Too Large: the body may hold at most {} bytes", limits::kMaxHttpBodyBytes));
}

}  // namespace

// What the event loop threads and the workers share. Thread contract: the options never change, the
// counters and `stopping` are atomic or under busyMutex, the acceptor and its retry timer are used
// on the event loop only.
struct HttpServer::Core {
  Core(logging::Logger& l, ServerOptions o) : options(o), logger(l), acceptor(events) {}

  void accept();
  void refuse(tcp::socket socket);
  void requestStarted();
  void requestEnded();

  const ServerOptions options;
  const RequestHandler* handler = nullptr;  // set by start()
  logging::Logger& logger;
  // Declared before the event loop: connections still queued there use them when it is destroyed.
  std::atomic<size_t> openConnections{0};
  std::atomic<bool> stopping{false};
  std::mutex busyMutex;
  std::condition_variable idle;
  size_t busy = 0;  // requests received and not yet answered, under busyMutex

  asio::io_context events;
  tcp::acceptor acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  // Destroyed before the event loop, whose sockets its queued tasks still hold.
  asio::thread_pool workers{limits::kMaxHttpRequestsInFlight};
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
};

namespace {

// One client connection. Its steps run one after another on its own strand; the handler's
// part runs on a worker, which posts the reply back to the strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Core& core) : stream_(std::move(socket)), core_(core) {}
  ~Connection() {
    finishRequest();
    core_.openConnections.fetch_sub(1);
  }

  void start() { readHeader(); }

 private:
  void readHeader() {
    request_ = {};  // a request refused while its headers are read is logged without the last one's
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits::kMaxHttpHeaderBytes));
    // The body's size is checked after screening, so that refusals (401, 403, ...) come first.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(core_.options.headerReadLimit);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, size_t) { self->onHeader(error); });
  }

  void onHeader(beast::error_code error) {
    if (error == bhttp::error::header_limit) {
      startRequest();
      return replyAndClose(plain(431, "Request Header Fields Too Large"));
    }
    if (isMalformed(error)) {
      startRequest();
      return replyAndClose(plain(400, "Bad Request: malformed HTTP request"));
    }
    if (error) return close();  // the client left, or sent nothing in time
    startRequest();
    const auto& message = parser_->get();
    request_ = headOf(message);
    keepAlive_ = message.keep_alive();
    if (std::optional<Response> early = core_.handler->screen(request_)) {
      if (!parser_->is_done()) keepAlive_ = false;  // the unread body would be taken for the next request
      return write(std::move(*early));
    }
    if (parser_->content_length() && *parser_->content_length() > limits::kMaxHttpBodyBytes) {
      return replyAndClose(tooLarge());
    }
    parser_->body_limit(limits::kMaxHttpBodyBytes);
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
      return replyAndClose(tooLarge());
    }
    // A timed-out stream is already closed: nothing can be sent, the access entry says 408.
    if (error == beast::error::timeout) status_ = 408;
    if (error) return close();
    request_.body = std::move(parser_->get().body());
    asio::post(core_.workers, [self = shared_from_this()] {
      Response response = self->core_.handler->serve(self->request_);
      asio::post(self->stream_.get_executor(),
                 [self, response = std::move(response)]() mutable { self->write(std::move(response)); });
    });
  }

  void replyAndClose(Response response) {
    keepAlive_ = false;
    write(std::move(response));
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
    stream_.expires_after(core_.options.writeLimit);
    bhttp::async_write(stream_, reply_, [self = shared_from_this()](beast::error_code error, size_t) {
      self->onWritten(error);
    });
  }

  void onWritten(beast::error_code error) {
    bool again = !error && reply_.keep_alive();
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
    finishRequest();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  HttpServer::Core& core_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> reply_;
  Request request_;
  bool keepAlive_ = false;
  bool inRequest_ = false;
  int status_ = 0;
  Clock::time_point started_;
};

}  // namespace

void HttpServer::Core::accept() {
  acceptor.async_accept(asio::make_strand(events), [this](beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (error) {
      logger.error("http: accept failed: {}", error.message());
      acceptRetry.emplace(events, kAcceptRetryDelay);
      acceptRetry->async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    if (openConnections.fetch_add(1) >= limits::kMaxHttpConnections) {
      openConnections.fetch_sub(1);
      refuse(std::move(socket));
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // each reply is one write; send it at once
      std::make_shared<Connection>(std::move(socket), *this)->start();
    }
    accept();
  });
}

// One connection too many: a short 503 written at once (it fits the socket's empty buffer) and closed.
void HttpServer::Core::refuse(tcp::socket socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 29\r\n"
      "Retry-After: 1\r\nConnection: close\r\n\r\nService Unavailable: too busy";
  beast::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  logger.info("http: refused a connection: {} already open", limits::kMaxHttpConnections);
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
  core_->keepRunning.reset();
  core_->events.stop();
  for (std::thread& thread : core_->threads) thread.join();
  core_->workers.join();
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
  core->acceptor.open(endpoint.protocol(), error);
  if (error) return failed("open");
  core->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (error) return failed("set option");
  core->acceptor.bind(endpoint, error);
  if (error) return failed("bind");
  core->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return failed("listen");
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

std::string HttpServer::address() const {
  beast::error_code error;
  tcp::endpoint local = core_->acceptor.local_endpoint(error);
  asio::ip::address ip = local.address();
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), local.port())
                    : fmt::format("{}:{}", ip.to_string(), local.port());
}

void HttpServer::start(const RequestHandler& handler) {
  core_->handler = &handler;
  core_->keepRunning.emplace(core_->events.get_executor());
  core_->accept();
  for (unsigned i = 0; i < kEventThreads; ++i) core_->threads.emplace_back([this] { core_->events.run(); });
}

bool HttpServer::drain(std::chrono::milliseconds limit) {
  core_->stopping.store(true);
  asio::post(core_->events, [core = core_.get()] {
    beast::error_code ignored;
    core->acceptor.close(ignored);
    if (core->acceptRetry) core->acceptRetry->cancel();
  });
  std::unique_lock lock(core_->busyMutex);
  return core_->idle.wait_for(lock, limit, [this] { return core_->busy == 0; });
}

}  // namespace httpserver
