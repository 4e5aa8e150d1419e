// The HTTP server object in this process, with time limits short enough to wait out in a test.
#include "httpserver/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"
#include "common/limits.h"
#include "log/logger.h"
#include "tests/http_test_client.h"
#include "tests/owned_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadLimit = 200ms;
constexpr auto kIdleLimit = 400ms;

// Answers every request with its own body.
class EchoHandler : public httpserver::RequestHandler {
 public:
  Async<std::optional<httpserver::Response>> screen(const httpserver::Request&) const override {
    co_return std::nullopt;
  }
  Async<httpserver::Response> serve(const httpserver::Request& request,
                                    std::shared_ptr<calls::Call>) const override {
    co_return httpserver::Response{200, "application/json", request.body, {}};
  }
};

// Screens like the endpoint with a token: a request without Authorization is refused with 401.
class TokenHandler : public EchoHandler {
 public:
  Async<std::optional<httpserver::Response>> screen(const httpserver::Request& head) const override {
    if (head.authorization) co_return std::nullopt;
    co_return httpserver::Response{401, "text/plain; charset=utf-8", "Unauthorized", {}};
  }
};

// A server in this process on 127.0.0.1; the fixture's options are set before start().
class InProcessServer : public ::testing::Test {
 protected:
  void start(const httpserver::RequestHandler& handler) {
    ASSERT_GE(nullOutput_.get(), 0);
    auto listened = httpserver::HttpServer::listen("127.0.0.1", 0, logger_, options_);
    ASSERT_TRUE(listened) << listened.error().text;
    server_ = std::move(*listened);
    server_->start(handler);
    std::string address = server_->address();
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }
  void TearDown() override { server_.reset(); }

  httpserver::ServerOptions options_;
  // Closed after the logger is gone: its writer thread may still be writing to it until then.
  OwnedFd nullOutput_{open("/dev/null", O_WRONLY | O_CLOEXEC)};
  logging::Logger logger_{nullOutput_.get(), logging::Level::Info};
  EchoHandler echo_;
  TokenHandler tokenHandler_;
  std::unique_ptr<httpserver::HttpServer> server_;
  int port_ = 0;
};

class ShortLimitServer : public InProcessServer {
 protected:
  void SetUp() override {
    options_.idleLimit = kIdleLimit;
    options_.headReadLimit = kReadLimit;
    options_.bodyReadLimit = kReadLimit;
    start(echo_);
  }
};

// A client that sends too slowly, or goes quiet between requests, is cut off at the step's read
// limit, not before it; other connections are served meanwhile. The head's limit runs from its first
// byte, however slowly the rest comes; the wait before that byte has the longer idle limit.
TEST_F(ShortLimitServer, SlowOrIdleClientIsCutOffAtTheReadLimitWhileOthersAreServed) {
  const std::string request = httptest::post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  const size_t headerEnd = request.find("\r\n\r\n") + 4;
  struct Case {
    const char* label;
    std::string sentAtOnce;  // then the rest of `dribbled` one byte every 20 ms, until cut off
    std::string dribbled;
    std::chrono::milliseconds limit;  // the one that cuts it off, counted from the first byte sent
    bool exchangeFirst = false;       // one full exchange first, then nothing: an idle keep-alive connection
    std::chrono::milliseconds quietFirst{0};  // nothing sent for this long after connecting
  };
  const Case cases[] = {
      {"headers sent slowly", "", request.substr(0, headerEnd), kReadLimit},
      {"headers sent slowly after a wait", "", request.substr(0, headerEnd), kReadLimit, false, 300ms},
      {"body sent slowly", request.substr(0, headerEnd), request.substr(headerEnd), kReadLimit},
      {"idle after a reply", "", "", kIdleLimit, true},
      {"idle from the start", "", "", kIdleLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    httptest::Connection slow(port_);
    ASSERT_TRUE(slow.connected());
    if (c.exchangeFirst) {
      std::optional<httptest::Reply> reply = slow.exchange(request);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
    }
    std::this_thread::sleep_for(c.quietFirst);
    auto started = Clock::now();
    ASSERT_TRUE(c.sentAtOnce.empty() || slow.send(c.sentAtOnce));
    std::atomic<bool> cut{false};
    std::thread dribble([&] {
      for (char byte : c.dribbled) {
        if (cut || !slow.send(std::string_view(&byte, 1))) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    httptest::Connection other(port_);
    std::optional<httptest::Reply> served = other.exchange(request);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    bool closed = slow.closedWithin(2s);
    auto held = Clock::now() - started;
    cut = true;
    dribble.join();
    EXPECT_TRUE(closed);
    // The server's timer starts when it begins to read, a little before this test's clock does.
    EXPECT_GE(held, c.limit - 50ms);
    EXPECT_LE(held, c.limit + 600ms);
  }
}

// Request heads that could frame a body one way here and another way in a proxy in front, and
// repeated headers the access checks read once. Each is answered, and every unsafe one closes its
// connection, so that its body is never read as a request of its own: after each case the same
// connection sends a request the echo handler would answer, which must get no reply. (These are
// also the seeds of the http_request fuzz target, in testdata/fuzz/http_request/.)
TEST_F(ShortLimitServer, HeadsThatFrameTheBodyAmbiguouslyAreRefusedAndClosed) {
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string chunkedPing = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* label;
    std::string request;  // then `smuggled`, on the same connection
    int status;
    std::string body;  // exact
  };
  const std::string kLastNotChunked = "Bad Request: the last transfer coding must be chunked";
  const std::string kBoth = "Bad Request: Transfer-Encoding and Content-Length together";
  const std::string kMalformed = "Bad Request: malformed HTTP request";
  const std::string kOtherCoding = "Not Implemented: no transfer coding but chunked is supported";
  const Case cases[] = {
      {"identity without Content-Length", head + "Transfer-Encoding: identity\r\n\r\n", 400, kLastNotChunked},
      {"gzip without Content-Length", head + "Transfer-Encoding: gzip\r\n\r\n", 400, kLastNotChunked},
      {"chunked then identity", head + "Transfer-Encoding: chunked, identity\r\n\r\n", 400, kLastNotChunked},
      {"chunked then identity on two lines",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", 400, kMalformed},
      {"chunked with a parameter", head + "Transfer-Encoding: chunked;x=1\r\n\r\n" + chunkedPing, 400,
       kLastNotChunked},
      {"empty coding list", head + "Transfer-Encoding: ,\r\n\r\n", 400, kLastNotChunked},
      {"chunked twice", head + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunkedPing, 400,
       "Bad Request: chunked may be applied only once"},
      {"identity before Content-Length",
       head + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", 400, kBoth},
      {"Content-Length before identity",
       head + "Content-Length: 5\r\nTransfer-Encoding: identity\r\n\r\nhello", 400, kMalformed},
      {"chunked and Content-Length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunkedPing, 400, kMalformed},
      {"Content-Length and chunked",
       head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedPing, 400, kMalformed},
      {"gzip then chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunkedPing, 501,
       kOtherCoding},
      {"gzip then chunked on two lines",
       head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedPing, 501,
       kOtherCoding},
      {"chunked in HTTP/1.0",
       "POST /mcp HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedPing, 400,
       "Bad Request: Transfer-Encoding in an HTTP/1.0 request"},
      {"malformed chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400,
       kMalformed},
      {"chunk size beyond 64 bits", head + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nhello\r\n",
       400, kMalformed},
      {"two Content-Length values", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400,
       kMalformed},
      {"Content-Length list of two values", head + "Content-Length: 5, 6\r\n\r\nhello!", 400, kMalformed},
      {"signed Content-Length", head + "Content-Length: +5\r\n\r\nhello", 400, kMalformed},
      {"Content-Length not a number", head + "Content-Length: 5x\r\n\r\nhello", 400, kMalformed},
      {"two Host headers", head + "Host: evil.example\r\nContent-Length: 5\r\n\r\nhello", 400,
       "Bad Request: more than one Host header"},
      {"HTTP/1.1 without Host",
       "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nhello", 400,
       "Bad Request: an HTTP/1.1 request must carry a Host header"},
      {"two Origin headers",
       head + "Origin: http://localhost\r\nOrigin: http://evil.example\r\nContent-Length: 5\r\n\r\nhello",
       400, "Bad Request: more than one Origin header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    httptest::Connection connection(port_);
    ASSERT_TRUE(connection.send(c.request + smuggled));
    std::optional<httptest::Reply> reply = connection.read(2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(reply->headers["connection"], "close");
    EXPECT_FALSE(connection.read(1s)) << "the connection served a second request";
    EXPECT_TRUE(connection.closedWithin(1s));
  }
}

// Sound framings of the same kinds keep the connection: the next request on it is served.
TEST_F(ShortLimitServer, SoundFramingsAreServedAndKeepTheConnection) {
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* label;
    std::string request;
    std::string body;  // as the handler received it
  };
  const Case cases[] = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"Chunked with blanks and an empty element",
       head + "Transfer-Encoding: , Chunked \r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", "hello"},
      {"Content-Length repeated with one value", head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       "hello"},
      {"Content-Length list of one value", head + "Content-Length: 5, 5\r\n\r\nhello", "hello"},
      {"no body", head + "\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    httptest::Connection connection(port_);
    std::optional<httptest::Reply> reply = connection.exchange(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.body);
    std::optional<httptest::Reply> next = connection.exchange(httptest::post("{}"));
    ASSERT_TRUE(next) << "the connection was not kept";
    EXPECT_EQ(next->body, "{}");
  }
}

// During the drain a kept-alive connection's next request is not served: it gets 503 and the
// connection is closed.
TEST_F(ShortLimitServer, ARequestOnAKeptConnectionDuringTheDrainGets503AndClose) {
  const std::string request = httptest::post("{}");
  httptest::Connection kept(port_);
  std::optional<httptest::Reply> before = kept.exchange(request);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_FALSE(before->has("connection"));
  EXPECT_TRUE(server_->drain(2s));
  std::optional<httptest::Reply> during = kept.exchange(request);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 503);
  EXPECT_EQ(during->body, "Service Unavailable: the server is shutting down");
  EXPECT_EQ(during->headers["connection"], "close");
  EXPECT_TRUE(kept.closedWithin(1s));
}

// Connections from one address are bounded, and those not yet let in (no request of theirs has
// passed screening) share what the slots kept for the others leave. When that share is full, a new
// connection takes the slot of the oldest such one, so idle, slow or unauthenticated clients cannot
// lock out a client with the token, and a connection once let in keeps its slot.
TEST_F(InProcessServer, IdleSlowOrUnauthenticatedConnectionsCannotTakeEverySlot) {
  const std::string partialHead = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-";
  const std::string unauthenticated = httptest::post("");  // no body: the connection is kept after the 401
  const std::string authenticated = httptest::post("{}", "Authorization: Bearer t\r\n");
  enum class Holds { Nothing, PartialHead, Refused, LetIn };
  struct Holders {
    int count;
    std::string from;
    Holds holds;  // sent before the probe connects: a refused request or one let in is answered first
  };
  struct Case {
    const char* label;
    httpserver::SlotLimits limits;
    std::vector<Holders> holders;  // connected in this order
    std::string probeFrom;         // then a connection that sends a request with the token
    int status;
    std::string body;
    std::vector<int> displaced;  // the holders (numbered in connection order) closed to make room
  };
  const std::string kAddressFull = "Service Unavailable: too many connections from this address";
  const Case cases[] = {
      {"an address at its bound",
       {16, 3, 4},
       {{3, "127.0.0.2", Holds::Nothing}},
       "127.0.0.2",
       503,
       kAddressFull,
       {}},
      {"another address beside it",
       {16, 3, 4},
       {{3, "127.0.0.2", Holds::Nothing}},
       "127.0.0.3",
       200,
       "{}",
       {}},
      {"idle connections fill the share",
       {8, 8, 2},
       {{3, "127.0.0.2", Holds::Nothing}, {3, "127.0.0.3", Holds::Nothing}},
       "127.0.0.4",
       200,
       "{}",
       {0}},
      {"slow heads fill the share",
       {8, 8, 2},
       {{3, "127.0.0.2", Holds::PartialHead}, {3, "127.0.0.3", Holds::PartialHead}},
       "127.0.0.1",
       200,
       "{}",
       {0}},
      {"refused requests fill the share",
       {8, 8, 2},
       {{6, "127.0.0.2", Holds::Refused}},
       "127.0.0.1",
       200,
       "{}",
       {0}},
      {"connections let in are never displaced",
       {8, 8, 2},
       {{2, "127.0.0.2", Holds::LetIn}, {6, "127.0.0.3", Holds::PartialHead}},
       "127.0.0.4",
       200,
       "{}",
       {2}},
      {"every slot held by connections let in",
       {4, 8, 1},
       {{4, "127.0.0.2", Holds::LetIn}},
       "127.0.0.3",
       503,
       "Service Unavailable: too busy",
       {}},
  };
  options_.idleLimit = 10s;  // nothing is cut off by time here
  options_.headReadLimit = 10s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    options_.connections = c.limits;
    start(tokenHandler_);
    std::vector<std::unique_ptr<httptest::Connection>> held;
    for (const Holders& group : c.holders) {
      for (int i = 0; i < group.count; ++i) {
        held.push_back(std::make_unique<httptest::Connection>(port_, LoopbackEnds{.from = group.from}));
        httptest::Connection& holder = *held.back();
        ASSERT_TRUE(holder.connected());
        if (group.holds == Holds::PartialHead) {
          ASSERT_TRUE(holder.send(partialHead));
        }
        if (group.holds == Holds::Refused || group.holds == Holds::LetIn) {
          std::optional<httptest::Reply> reply =
              holder.exchange(group.holds == Holds::LetIn ? authenticated : unauthenticated);
          ASSERT_TRUE(reply);
          ASSERT_EQ(reply->status, group.holds == Holds::LetIn ? 200 : 401);
        }
      }
    }
    httptest::Connection probe(port_, {.from = c.probeFrom});
    std::optional<httptest::Reply> reply = probe.exchange(authenticated);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    for (size_t i = 0; i < held.size(); ++i) {
      bool displaced = std::find(c.displaced.begin(), c.displaced.end(), i) != c.displaced.end();
      EXPECT_EQ(held[i]->closedWithin(displaced ? 1s : 50ms), displaced) << "holder " << i;
    }
    server_.reset();
  }
}

}  // namespace

namespace {

// Answers every request with its own body after 300 ms, so that requests stay held meanwhile.
class SlowEchoHandler : public httpserver::RequestHandler {
 public:
  Async<std::optional<httpserver::Response>> screen(const httpserver::Request&) const override {
    co_return std::nullopt;
  }
  Async<httpserver::Response> serve(const httpserver::Request& request,
                                    std::shared_ptr<calls::Call>) const override {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 300ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    co_return httpserver::Response{200, "application/json", request.body, {}};
  }
};

// Request and reply bytes held are bounded for the whole server: a request that would go past the
// bound is answered 503 before its body is read, and one arriving after the others were answered
// is served again.
TEST_F(InProcessServer, RequestsPastTheHeldBytesBudgetGet503BeforeTheirBodiesAreRead) {
  SlowEchoHandler slow;
  options_.maxHeldBytes = 5 * 2000 * limits::kHeldBytesPerBodyByte / 2;  // room for two bodies of 2,000 bytes
  start(slow);
  const std::string body = "[" + std::string(1998, ' ') + "]";  // 2,000 bytes
  std::vector<std::unique_ptr<httptest::Connection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<httptest::Connection>(port_));
    ASSERT_TRUE(held.back()->send(httptest::post(body)));
  }
  std::this_thread::sleep_for(100ms);  // both are being served
  httptest::Connection over(port_);
  std::optional<httptest::Reply> refused = over.exchange(httptest::post(body));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body,
            "Service Unavailable: the server holds as much request data as it may; try again shortly");
  EXPECT_EQ(refused->headers["retry-after"], "1");
  EXPECT_TRUE(over.closedWithin(1s));
  for (auto& connection : held) {
    std::optional<httptest::Reply> reply = connection->read(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, body);
  }
  httptest::Connection after(port_);
  std::optional<httptest::Reply> served = after.exchange(httptest::post(body));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

}  // namespace
