// The HTTP server object in this process, with time limits short enough to wait out in a test.
#include "httpserver/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "log/logger.h"
#include "tests/http_test_client.h"
#include "tests/owned_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadLimit = 200ms;

// Answers every request with its own body.
class EchoHandler : public httpserver::RequestHandler {
 public:
  std::optional<httpserver::Response> screen(const httpserver::Request&) const override {
    return std::nullopt;
  }
  Async<httpserver::Response> serve(const httpserver::Request& request,
                                    std::shared_ptr<calls::Call>) const override {
    co_return httpserver::Response{200, "application/json", request.body, {}};
  }
};

class ShortLimitServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(nullOutput_.get(), 0);
    httpserver::ServerOptions options;
    options.headerReadLimit = kReadLimit;
    options.bodyReadLimit = kReadLimit;
    auto listened = httpserver::HttpServer::listen("127.0.0.1", 0, logger_, options);
    ASSERT_TRUE(listened) << listened.error().text;
    server_ = std::move(*listened);
    server_->start(handler_);
    std::string address = server_->address();
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }
  void TearDown() override { server_.reset(); }

  // Closed after the logger is gone: its writer thread may still be writing to it until then.
  OwnedFd nullOutput_{open("/dev/null", O_WRONLY | O_CLOEXEC)};
  logging::Logger logger_{nullOutput_.get(), logging::Level::Info};
  EchoHandler handler_;
  std::unique_ptr<httpserver::HttpServer> server_;
  int port_ = 0;
};

// A client that sends too slowly, or goes quiet between requests, is cut off at the step's read
// limit, not before it; other connections are served meanwhile.
TEST_F(ShortLimitServer, SlowOrIdleClientIsCutOffAtTheReadLimitWhileOthersAreServed) {
  const std::string request = httptest::post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  const size_t headerEnd = request.find("\r\n\r\n") + 4;
  struct Case {
    const char* label;
    std::string sentAtOnce;  // then the rest of `dribbled` one byte every 20 ms, until cut off
    std::string dribbled;
    bool exchangeFirst = false;  // one full exchange first, then nothing: an idle keep-alive connection
  };
  const Case cases[] = {
      {"headers sent slowly", "", request.substr(0, headerEnd)},
      {"body sent slowly", request.substr(0, headerEnd), request.substr(headerEnd)},
      {"idle after a reply", "", "", true},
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
    EXPECT_GE(held, kReadLimit - 50ms);
    EXPECT_LE(held, kReadLimit + 600ms);
  }
}

}  // namespace
