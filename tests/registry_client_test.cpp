// Registry calls end to end against the fake registry: URLs, statuses, logging, paging,
// redirects, compression, time limits, TLS and proxies; answers past the size limit, listings that
// never end, the call's deadline and stop, https redirects, transfers side by side on one event
// loop, and loops that end.
#include "registry/registry_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/call.h"
#include "common/limits.h"
#include "fake_registry_fixture.h"
#include "httpclient/http_client.h"
#include "log/logged_error.h"
#include "log/logger.h"
#include "metrics/server_metrics.h"
#include "registry/registry_api.h"
#include "tests/captured_log.h"
#include "tests/loopback.h"
#include "tests/owned_fd.h"
#include "tests/run_async.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The smallest record a listing can be decoded into, enough to tell which pages arrived and in
// what order.
struct Item {
  std::string id;
};

}  // namespace

// An explicit specialisation cannot be declared inside the unnamed namespace, so that namespace is
// closed before it and opened again after. It has to come before the first use that decodes an
// Item, which is in getPages.
template <>
struct json::Fields<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto list = std::make_tuple(json::field("id", &Item::id));
};

namespace {

using registry::RegistryClient;
using namespace std::chrono_literals;

// One request of a call without limits, run to its end on an event loop of its own.
Result<std::string> get(const registry::RegistryApi& api, std::string_view path,
                        std::string_view version = "v1") {
  // A call made this way has no deadline and is not stopped. It stays on this frame until runAsync
  // has finished the coroutine that refers to it.
  calls::Call call;
  return runAsync(api.sendRegistryCall(call, "GET", path, version));
}

// `path` must already contain a query, because the page is appended with an ampersand: `list?x=1`
// is requested as /v2/list?x=1&page[number]=1.
Result<std::vector<Item>> getPages(const registry::RegistryApi& api, std::string_view path) {
  calls::Call call;
  return runAsync(api.sendPaginatedRegistryCall<Item>(call, path));
}

// Goes to the sender directly, for tests that need the whole response or an absolute URL and not
// RegistryApi's reading of the status.
Result<http::Response> send(http::HttpSender& sender, std::string url) {
  calls::Call call;
  return runAsync(sender.send(call, "GET", std::move(url)));
}

// Runs coroutines side by side on one event loop, each to its end.
class Loop {
 public:
  // `work` is a function returning Async<void>, kept until its coroutine ends (so a lambda's
  // captures stay valid).
  template <class Work>
  void spawn(Work work) {
    // An exception that leaves a coroutine is thrown again inside the handler and so comes out of
    // run(). With a detached coroutine it would be lost and the test could pass.
    boost::asio::co_spawn(context_, std::move(work), [](std::exception_ptr thrown) {
      if (thrown) std::rethrow_exception(thrown);
    });
  }
  // Runs until every spawned coroutine has ended; the loop (and its connections) stays for more.
  void run() {
    // An io_context that ran out of work stays stopped, and run() would then return at once.
    // restart() clears that, so one Loop can be used for several rounds.
    context_.restart();
    context_.run();
  }
  // Lets a test put its own timers on the same loop, so that their handlers run between the steps
  // of the transfers.
  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_;
};

// A TCP listener that plays a proxy refusing everything: it records the first request line of
// each connection and answers 403.
class RefusingProxy {
 public:
  // The thread is started in the body and not in an initialiser because mutex_ and lines_ are
  // declared after thread_: serve() could otherwise use them before they are constructed.
  RefusingProxy() {
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingProxy() {
    // The flag has to be set before the join, since serve() ends only when it sees it. While no
    // client is connected that takes at most one poll of 50 ms.
    stopping_ = true;
    thread_.join();
  }

  std::string url() const { return listener_.url(); }
  std::vector<std::string> requestLines() {
    // serve() appends from its own thread, so the lines are copied out under the lock and no
    // reference to them is returned.
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listener_.fd(), POLLIN, 0};
      // Covers a timeout and a failed poll alike: both go back to look at stopping_ again.
      if (poll(&ready, 1, 50) <= 0) continue;
      int client = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[1024];
      // The request may arrive in pieces, so reading goes on until the blank line that ends its
      // header. If the client closes earlier, what has come so far is still recorded.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard guard(mutex_);
        // Recorded before the refusal is written, so a client that has seen the 403 can rely on
        // finding its line in requestLines().
        lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      constexpr std::string_view refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      [[maybe_unused]] ssize_t written = write(client, refusal.data(), refusal.size());
      close(client);
    }
  }

  LoopbackListener listener_{8};
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(SendRegistryCallTest, BuildsTheUrlFromBaseVersionAndPath) {
  FakeRegistry fake(
      "/v1/providers/quillon/aws body=one\n"
      "/v2/provider-docs?filter[provider-version]=1&filter[category]=guides body=two\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  // The base gets an extra slash at its end here, yet the targets expected below have a single
  // slash in front of the version: it must be dropped before the path is joined.
  RegistryClient client(fake.baseUrl() + "/", log.logger());

  Result<std::string> v1 = get(client.api(), "providers/quillon/aws");
  Result<std::string> v2 =
      get(client.api(), "provider-docs?filter[provider-version]=1&filter[category]=guides", "v2");

  ASSERT_TRUE(v1.ok()) << v1.error().text;
  ASSERT_TRUE(v2.ok()) << v2.error().text;
  EXPECT_EQ(*v1, "one");
  EXPECT_EQ(*v2, "two");
  EXPECT_THAT(fake.requestTargets(),
              ElementsAre("/v1/providers/quillon/aws",
                          "/v2/provider-docs?filter[provider-version]=1&filter[category]=guides"));
}

// A raw path is sent as it stands; the routines build theirs with RegistryPath, which escapes the
// values they insert (hostile_registry_test.cpp).
TEST(SendRegistryCallTest, ValuesAreSentAsTheyStand) {
  FakeRegistry fake("/v2/provider-docs/%208894603 body=found\n");
  ASSERT_TRUE(fake.running());
  http::Client sender({});
  struct Case {
    std::string path;
    std::string result;  // the body, or the error text
    std::string target;  // as the registry received it; "" when nothing was sent
  };
  // Blanks are sent as %20 and not trimmed, so the first path finds its route and the second, with
  // the blank at its end, does not. The tab makes the URL invalid, which is noticed before
  // anything goes out.
  const std::vector<Case> cases = {
      {"provider-docs/ 8894603", "found", "/v2/provider-docs/%208894603"},
      {"provider-docs/8894603 ", "error: 404 Not Found", "/v2/provider-docs/8894603%20"},
      // Dot segments are the caller's text, not steps through the registry's paths.
      {"provider-docs/../../v1/providers/quillon/aws", "error: 404 Not Found",
       "/v2/provider-docs/../../v1/providers/quillon/aws"},
      {"provider-docs/./1", "error: 404 Not Found", "/v2/provider-docs/./1"},
      {"provider-docs/a\tb", "Get \"" + fake.baseUrl() + "/v2/provider-docs/a\tb\": invalid URL: Bad path",
       ""},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    // One fake serves all the cases and keeps every target it received, so each case counts from
    // the number it found.
    size_t before = fake.requestTargets().size();
    Result<std::string> body = get(api, c.path, "v2");
    EXPECT_EQ(body.ok() ? *body : body.error().text, c.result) << c.path;
    std::vector<std::string> targets = fake.requestTargets();
    if (c.target.empty()) {
      EXPECT_EQ(targets.size(), before) << c.path;
    } else {
      ASSERT_EQ(targets.size(), before + 1) << c.path;
      EXPECT_EQ(targets.back(), c.target) << c.path;
    }
  }
}

// The registry request metrics count the registry's answers only: a client for other servers
// (an OAuth issuer's keys) leaves them alone.
TEST(SendRegistryCallTest, OnlyARegistryClientCountsInTheRegistryMetrics) {
  FakeRegistry fake("/v2/provider-docs/1 body=found\n");
  ASSERT_TRUE(fake.running());
  // Other requests in this process may have counted already, so the test compares the counter
  // before and after and does not expect a fixed value.
  metrics::Counter& answered = metrics::serverMetrics().registryRequests.with({"2xx"});
  for (bool counted : {true, false}) {
    http::Client sender({.countedAsRegistry = counted});
    CapturedLog log;
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    const std::uint64_t before = answered.value();
    Result<std::string> body = get(api, "provider-docs/1", "v2");
    ASSERT_TRUE(body.ok()) << body.error().text;
    EXPECT_EQ(answered.value() - before, counted ? 1u : 0u) << counted;
  }
}

TEST(SendRegistryCallTest, ServesBodiesFromFixtureFiles) {
  TemporaryDirectory fixtures("corvane-fixtures");
  ASSERT_TRUE(fixtures.made());
  const std::string directory = fixtures.path().string();
  std::filesystem::create_directory(directory + "/providers");
  const std::string content = "{\"version\": \"5.1.0\"}\n";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the fake serves it.
  std::ofstream(directory + "/providers/aws.json", std::ios::binary) << content;
  {
    FakeRegistry fake("/v1/providers/quillon/aws file=providers/aws.json\n", {.fixturesDir = directory});
    ASSERT_TRUE(fake.running());
    CapturedLog log;
    RegistryClient client(fake.baseUrl(), log.logger());
    Result<std::string> body = get(client.api(), "providers/quillon/aws");
    ASSERT_TRUE(body.ok()) << body.error().text;
    EXPECT_EQ(*body, content);
  }
}

TEST(SendRegistryCallTest, LogsUrlAndStatusAtDebugAndBodyAtTrace) {
  FakeRegistry fake("/v1/a body={\"x\":1}\n/v1/b no-reason body={}\n");
  ASSERT_TRUE(fake.running());
  http::Client sender({});
  struct Case {
    logging::Level level;
    std::string path;
    std::vector<std::string> expected;
  };
  // The lists are complete, so absent entries are checked as well: no body at Debug, and nothing
  // at all for a successful call at Info.
  const std::vector<Case> cases = {
      {logging::Level::Debug, "a", {"Requested URL: " + fake.baseUrl() + "/v1/a", "Response status: 200 OK"}},
      {logging::Level::Trace,
       "a",
       {"Requested URL: " + fake.baseUrl() + "/v1/a", "Response status: 200 OK", "Response body: {\"x\":1}"}},
      // No reason phrase on the wire: the standard one is logged.
      {logging::Level::Debug, "b", {"Requested URL: " + fake.baseUrl() + "/v1/b", "Response status: 200 OK"}},
      {logging::Level::Info, "a", {}},
  };
  for (const Case& c : cases) {
    CapturedLog log(c.level);
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    Result<std::string> body = get(api, c.path);
    ASSERT_TRUE(body.ok()) << body.error().text;
    EXPECT_THAT(log.messages(), ElementsAreArray(c.expected)) << "level " << static_cast<int>(c.level);
  }
}

// Success goes by the status and not by the body. An empty 200 is a value, whereas the 204 in the
// next test is an error.
TEST(SendRegistryCallTest, EmptyOkBodyIsNoError) {
  FakeRegistry fake("/v1/empty body=\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());
  Result<std::string> body = get(client.api(), "empty");
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(*body, "");
}

TEST(SendRegistryCallTest, OtherStatusesFailWithTheStatusLineAndLogNothingMore) {
  FakeRegistry fake(
      "/v1/not-found status=404 body={\"errors\":[\"Not Found\"]}\n"
      "/v1/server-error status=500\n"
      "/v1/no-content status=204\n"
      "/v1/busy status=503 no-reason\n"
      "/v1/slow-down status=503 reason=\"Slow Down\"\n"
      "/v1/odd status=299\n"
      "/v1/unfollowed status=302\n"
      "/v1/big-not-found status=404 generate=5000000\n");
  ASSERT_TRUE(fake.running());
  http::Client sender({});
  // Of these statuses none counts as success, not even 204 and 299. A reason phrase sent by the
  // registry is kept, as in `Slow Down`; without one the standard phrase is filled in, and 299,
  // which has no standard phrase, leaves the bare number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not-found", "error: 404 Not Found"},   {"server-error", "error: 500 Internal Server Error"},
      {"no-content", "error: 204 No Content"}, {"busy", "error: 503 Service Unavailable"},
      {"slow-down", "error: 503 Slow Down"},   {"odd", "error: 299"},
      {"unfollowed", "error: 302 Found"},      {"big-not-found", "error: 404 Not Found"},
      {"missing", "error: 404 Not Found"},
  };
  for (const auto& [path, expected] : cases) {
    CapturedLog log;
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    Result<std::string> body = get(api, path);
    ASSERT_FALSE(body.ok()) << path;
    EXPECT_EQ(body.error().text, expected) << path;
    // The failure itself is not logged at this level. Callers that wrap it log it together with
    // their context, so an entry here as well would report one failure twice.
    EXPECT_THAT(log.messages(), ElementsAre("Requested URL: " + fake.baseUrl() + "/v1/" + path)) << path;
  }
}

// An exchange that breaks off reads differently from a bad status: it gives the method, the URL
// and the reason, as in `Get "URL": reason`, where a status error is just the status line.
TEST(SendRegistryCallTest, FailedExchangesNameMethodUrlAndReason) {
  FakeRegistry fake(
      "/v1/truncated truncate body=0123456789abcdef\n"
      "/v1/reset reset\n"
      "/v1/loop redirect-loop\n");
  ASSERT_TRUE(fake.running());
  http::Client sender({});
  const std::string base = fake.baseUrl();
  struct Case {
    std::string path;
    std::string reason;  // a part of the reason text
  };
  // Part of the reason is compared and not the whole, since the wording around it may come from
  // the transport library.
  const std::vector<Case> cases = {
      {"truncated", "transfer closed"},
      {"reset", "reset"},
      {"loop", "stopped after 10 redirects"},
      {"bad%zzescape", "invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    Result<std::string> body = get(api, c.path);
    ASSERT_FALSE(body.ok()) << c.path;
    EXPECT_THAT(body.error().text, StartsWith("Get \"" + base + "/v1/" + c.path + "\": ")) << c.path;
    EXPECT_THAT(body.error().text, HasSubstr(c.reason)) << c.path;
    EXPECT_EQ(log.messages().size(), 1u) << c.path;
  }
  // The bad escape never reached the wire; the loop made 11 requests.
  std::vector<std::string> targets = fake.requestTargets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/v1/loop"), 11);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/v1/bad%zzescape"), 0);
}

TEST(SendRegistryCallTest, ConnectionRefusedIsAnExchangeError) {
  int port = 0;
  {
    // The fake ends with this block and gives its port back, which leaves a well-formed address
    // that nobody listens on.
    FakeRegistry fake("");
    ASSERT_TRUE(fake.running());
    port = fake.port();
  }
  CapturedLog log;
  RegistryClient client("http://127.0.0.1:" + std::to_string(port), log.logger());
  Result<std::string> body = get(client.api(), "x");
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().text, StartsWith("Get \"http://127.0.0.1:" + std::to_string(port) + "/v1/x\": "));
  // Leaves out the first letter so that both `Connect` and `connect` fit.
  EXPECT_THAT(body.error().text, HasSubstr("onnect"));
}

TEST(SendRegistryCallTest, FollowsAtMostTenRedirectsInARow) {
  // /v1/hop0 -> /v1/hop1 -> ... -> /v1/hop11, which answers.
  std::string routes;
  // hop0 to hop10 redirect and hop11 answers. Starting at hop1 takes ten redirects, the most that
  // are followed; starting at hop0 takes eleven and fails.
  for (int i = 0; i < 11; ++i) routes += fmt::format("/v1/hop{} redirect=/v1/hop{}\n", i, i + 1);
  routes += "/v1/hop11 body=arrived\n";
  FakeRegistry fake(routes);
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());

  Result<std::string> tenHops = get(client.api(), "hop1");
  ASSERT_TRUE(tenHops.ok()) << tenHops.error().text;
  EXPECT_EQ(*tenHops, "arrived");

  Result<std::string> elevenHops = get(client.api(), "hop0");
  ASSERT_FALSE(elevenHops.ok());
  // The error names the URL that was asked for, not the hop at which following stopped.
  EXPECT_EQ(elevenHops.error().text, "Get \"" + fake.baseUrl() + "/v1/hop0\": stopped after 10 redirects");
}

TEST(SendRegistryCallTest, DecompressesGzipAndKeepsLargeBodiesWhole) {
  const std::string json = R"({"data":[{"id":"compressed"}]})";
  FakeRegistry fake("/v1/gz gzip body=" + json +
                    "\n/v1/large generate=20000000\n/v1/large-gz gzip generate=3000000\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());

  Result<std::string> gz = get(client.api(), "gz");
  ASSERT_TRUE(gz.ok()) << gz.error().text;
  EXPECT_EQ(*gz, json);

  for (auto [path, size] : {std::pair{"large", 20'000'000u}, std::pair{"large-gz", 3'000'000u}}) {
    Result<std::string> large = get(client.api(), path);
    ASSERT_TRUE(large.ok()) << large.error().text;
    // The size is that of the body after decompression: large-gz must come out at 3,000,000 bytes
    // although fewer travelled. The checks of the beginning and the end below catch a body of the
    // right length with the wrong content.
    EXPECT_EQ(large->size(), size) << path;
    EXPECT_THAT(*large, StartsWith(R"({"data":{)")) << path;
    EXPECT_EQ(large->substr(large->size() - 4), R"("}}})") << path;
  }
}

// Each thread runs an event loop of its own, as the http command's threads do.
TEST(SendRegistryCallTest, OneClientServesManyLoopsAtOnce) {
  FakeRegistry fake("/v1/a body=alpha\n/v1/b delay=20 body=beta\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());
  constexpr int kLoops = 8, kRequests = 15;
  std::vector<std::future<int>> loops;
  for (int t = 0; t < kLoops; ++t) {
    loops.push_back(std::async(std::launch::async, [&, t] {
      int good = 0;
      for (int i = 0; i < kRequests; ++i) {
        // Neighbouring loops ask for different bodies at the same moment, and each loop alternates
        // between the two. An answer handed to the wrong request is then not counted as good.
        bool alpha = (t + i) % 2 == 0;
        Result<std::string> body = get(client.api(), alpha ? "a" : "b");
        good += body.ok() && *body == (alpha ? "alpha" : "beta");
      }
      return good;
    }));
  }
  for (auto& loop : loops) EXPECT_EQ(loop.get(), kRequests);
  // 8 loops of 15 requests make 120: nothing was dropped and nothing was sent twice.
  EXPECT_EQ(fake.requestTargets().size(), static_cast<size_t>(kLoops * kRequests));
}

TEST(SendRegistryCallTest, HungRegistryTimesOutWhileOtherRequestsOnItsLoopAreServed) {
  FakeRegistry fake("/v1/stuck hang\n/v1/fine body=fine\n");
  ASSERT_TRUE(fake.running());
  // A request limit short enough to wait out here; the default one is limits::kRegistryRequestLimit.
  constexpr auto kRequestLimit = 1500ms;
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger(), {.requestLimit = kRequestLimit});
  calls::Call call;
  Loop loop;
  auto started = std::chrono::steady_clock::now();
  // Each stays empty until its coroutine has an answer, which is how the second coroutine can tell
  // that the first is still waiting. Both run on the thread that runs the loop, so plain locals
  // need no lock.
  std::optional<Result<std::string>> stuck, fine;
  std::chrono::steady_clock::duration stuckTook{};
  loop.spawn([&]() -> Async<void> {
    stuck.emplace(co_await client.api().sendRegistryCall(call, "GET", "stuck"));
    stuckTook = std::chrono::steady_clock::now() - started;
  });
  loop.spawn([&]() -> Async<void> {
    // Gives the hung request 200 ms to get under way, so that `fine` is really sent while the
    // other one is waiting.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 200ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    fine.emplace(co_await client.api().sendRegistryCall(call, "GET", "fine"));
    EXPECT_FALSE(stuck) << "the other request was served only after the hung one gave up";
  });
  loop.run();

  ASSERT_TRUE(fine && stuck);
  ASSERT_TRUE(fine->ok()) << fine->error().text;
  ASSERT_FALSE(stuck->ok());
  EXPECT_THAT(stuck->error().text, StartsWith("Get \"" + fake.baseUrl() + "/v1/stuck\": "));
  EXPECT_THAT(stuck->error().text, HasSubstr("timed out"));
  // The lower bound leaves room for a timer that fires a little early and the upper one for a busy
  // machine. Together they show that the request limit ended the wait, and not some other failure.
  EXPECT_GE(stuckTook, kRequestLimit - 50ms);
  EXPECT_LT(stuckTook, kRequestLimit + 5s);

  // A request that timed out must not leave the client unusable for the next one.
  Result<std::string> after = get(client.api(), "fine");
  ASSERT_TRUE(after.ok()) << after.error().text;
}

TEST(SendRegistryCallTest, RefusesAnUntrustedCertificate) {
  FakeRegistry fake("/v1/a body=secret\n", {.tls = true});
  ASSERT_TRUE(fake.running());
  ASSERT_THAT(fake.baseUrl(), StartsWith("https://"));
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());
  Result<std::string> body = get(client.api(), "a");
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().text, StartsWith("Get \"" + fake.baseUrl() + "/v1/a\": "));
  EXPECT_THAT(body.error().text, HasSubstr("certificate"));
  // The handshake fails before the request is written, so the fake has recorded none.
  EXPECT_TRUE(fake.requestTargets().empty());
}

TEST(SendRegistryCallTest, HttpsProxyAndNoProxyComeFromTheEnvironment) {
  FakeRegistry tlsFake("/v1/a body=direct\n", {.tls = true});
  FakeRegistry plainFake("/v1/a body=plain\n");
  ASSERT_TRUE(tlsFake.running());
  ASSERT_TRUE(plainFake.running());
  RefusingProxy proxy;
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string baseUrl;
    std::optional<std::string> proxyLine;  // the request line the proxy should see, if any
    std::string errorPart;                 // empty: the call succeeds
  };
  // The error shows which way a request went. `403` is the proxy's refusal of the CONNECT, while
  // `certificate` comes from a direct connection to the TLS fake. In `upper case wins` the
  // lower-case variable points to a port where no proxy of this test listens, so picking it would
  // not give a 403.
  const std::vector<Case> cases = {
      {"upper-case proxy",
       {{"HTTPS_PROXY", proxy.url()}},
       "https://registry.corvane.io",
       "CONNECT registry.corvane.io:443 HTTP/1.1",
       "403"},
      {"lower-case proxy",
       {{"https_proxy", proxy.url()}},
       "https://registry.corvane.io:8443",
       "CONNECT registry.corvane.io:8443 HTTP/1.1",
       "403"},
      {"upper case wins",
       {{"HTTPS_PROXY", proxy.url()}, {"https_proxy", "http://127.0.0.1:1"}},
       "https://registry.corvane.io",
       "CONNECT registry.corvane.io:443 HTTP/1.1",
       "403"},
      {"NO_PROXY",
       {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "example.org,127.0.0.1"}},
       tlsFake.baseUrl(),
       std::nullopt,
       "certificate"},
      {"no_proxy",
       {{"HTTPS_PROXY", proxy.url()}, {"no_proxy", "127.0.0.1"}},
       tlsFake.baseUrl(),
       std::nullopt,
       "certificate"},
      {"plain http goes direct", {{"HTTPS_PROXY", proxy.url()}}, plainFake.baseUrl(), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Proxy settings of the machine that runs the tests would change the routes, so they are taken
    // away before the case sets its own.
    ScopedEnv cleared(kProxyVariables);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    size_t linesBefore = proxy.requestLines().size();
    CapturedLog log;
    // Every case needs a new client, because a client reads the proxy environment once, at its
    // first request, and keeps what it found.
    RegistryClient client(c.baseUrl, log.logger());

    Result<std::string> body = get(client.api(), "a");

    std::vector<std::string> lines = proxy.requestLines();
    // The proxy is shared by the cases, so only the lines added since this case began are looked
    // at.
    std::vector<std::string> newLines(lines.begin() + static_cast<long>(linesBefore), lines.end());
    if (c.proxyLine) {
      EXPECT_THAT(newLines, ElementsAre(*c.proxyLine)) << c.name;
    } else {
      EXPECT_THAT(newLines, ElementsAre()) << c.name;
    }
    if (c.errorPart.empty()) {
      EXPECT_TRUE(body.ok()) << c.name << ": " << body.error().text;
    } else {
      ASSERT_FALSE(body.ok()) << c.name;
      EXPECT_THAT(body.error().text, StartsWith("Get \"" + c.baseUrl + "/v1/a\": ")) << c.name;
      EXPECT_THAT(body.error().text, HasSubstr(c.errorPart)) << c.name;
    }
  }
}

TEST(SendRegistryCallTest, ReadsTheProxyEnvironmentOnceAtTheFirstRequest) {
  FakeRegistry tlsFake("", {.tls = true});
  ASSERT_TRUE(tlsFake.running());
  RefusingProxy proxy;
  ScopedEnv cleared(kProxyVariables);
  CapturedLog log;
  RegistryClient client(tlsFake.baseUrl(), log.logger());

  Result<std::string> first = get(client.api(), "a");
  // Set between the two requests. If the client read the environment again, the second request
  // would go to the proxy and fail with its 403 instead of the certificate error expected below.
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  Result<std::string> second = get(client.api(), "a");

  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().text, HasSubstr("certificate"));
  EXPECT_TRUE(proxy.requestLines().empty());
}

TEST(SendPaginatedRegistryCallTest, WalksPagesUntilAnEmptyOne) {
  const std::string listing = "/v2/provider-docs?filter[provider-version]=7&filter[category]=guides";
  // An empty page ends the walk, not a short one: page 2 holds fewer items than page 1, and page 3
  // is still asked for. The next page is thus found without any help from `meta`.
  FakeRegistry fake(
      listing + "&page[number]=1 body={\"data\":[{\"id\":\"1\"},{\"id\":\"2\"},{\"id\":\"3\"}]}\n" + listing +
      "&page[number]=2 body={\"data\":[{\"id\":\"4\"},{\"id\":\"5\"}],\"meta\":{}}\n" + listing +
      "&page[number]=3 body={\"data\":[]}\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());

  Result<std::vector<Item>> items =
      getPages(client.api(), "provider-docs?filter[provider-version]=7&filter[category]=guides");

  ASSERT_TRUE(items.ok()) << items.error().text;
  std::vector<std::string> ids;
  for (const Item& item : *items) ids.push_back(item.id);
  EXPECT_THAT(ids, ElementsAre("1", "2", "3", "4", "5"));
  EXPECT_THAT(fake.requestTargets(), ElementsAre(listing + "&page[number]=1", listing + "&page[number]=2",
                                                 listing + "&page[number]=3"));
}

TEST(SendPaginatedRegistryCallTest, EmptyFirstPageEndsAtOnce) {
  // A null list, a missing one, a null body and an empty list must all count as a page without
  // items. None of them is a decoding error, and none leads to a second request.
  for (std::string firstPage : {"{\"data\":null}", "{}", "null", "{\"data\":[]}"}) {
    FakeRegistry fake("/v2/list?x=1&page[number]=1 body=" + firstPage + "\n");
    ASSERT_TRUE(fake.running());
    CapturedLog log;
    RegistryClient client(fake.baseUrl(), log.logger());
    Result<std::vector<Item>> items = getPages(client.api(), "list?x=1");
    ASSERT_TRUE(items.ok()) << firstPage << ": " << items.error().text;
    EXPECT_TRUE(items->empty()) << firstPage;
    EXPECT_EQ(fake.requestTargets().size(), 1u) << firstPage;
  }
}

TEST(SendPaginatedRegistryCallTest, FailingPageDropsEverythingAndLogsOnce) {
  struct Case {
    std::string secondPage;  // route options for page 2
    std::string error;       // expected error text, or its beginning
    // False where the text goes on with the decoder's own reason, of which only the presence is
    // checked.
    bool exact;
  };
  const std::vector<Case> cases = {
      {"status=404", "calling paginated registry API (page 2): error: 404 Not Found", true},
      {"status=503", "calling paginated registry API (page 2): error: 503 Service Unavailable", true},
      {"malformed", "unmarshalling page 2: ", false},
      {"body={\"data\":{\"id\":\"not a list\"}}", "unmarshalling page 2: ", false},
  };
  for (const Case& c : cases) {
    FakeRegistry fake(
        "/v2/list?x=1&page[number]=1 body={\"data\":[{\"id\":\"1\"}]}\n/v2/list?x=1&page[number]=2 " +
        c.secondPage + "\n");
    ASSERT_TRUE(fake.running());
    CapturedLog log(logging::Level::Error);
    RegistryClient client(fake.baseUrl(), log.logger());

    Result<std::vector<Item>> items = getPages(client.api(), "list?x=1");

    // The item of page 1 has been received by now, but the caller gets the error alone and no
    // partial listing.
    ASSERT_FALSE(items.ok()) << c.secondPage;
    if (c.exact) {
      EXPECT_EQ(items.error().text, c.error);
    } else {
      EXPECT_THAT(items.error().text, StartsWith(c.error));
      EXPECT_GT(items.error().text.size(), c.error.size()) << "the decoder's reason is missing";
    }
    // The context is what stands before the first colon, for instance `unmarshalling page 2`. The
    // log entry puts it in front of the full error text, where it appears a second time.
    std::string context = c.error.substr(0, c.error.find(':'));
    EXPECT_THAT(log.messages(), ElementsAre("Error in " + context + ": " + items.error().text))
        << c.secondPage;
    // Page 2 is not tried again and page 3 is not asked for.
    EXPECT_EQ(fake.requestTargets().size(), 2u);
  }
}

TEST(LogAndReturnErrorTest, WrapsAndLogs) {
  struct Case {
    std::string context;
    std::optional<std::string> cause;
    std::string text;
    std::string logged;
  };
  // With a cause the returned text is `context: cause`, and the entry adds `Error in context: `
  // before it. The context is taken as it stands: its trailing blank survives as `docs :`, and the
  // percent sign and braces are not read as format specifiers.
  const std::vector<Case> cases = {
      {"a", "b", "a: b", "Error in a: a: b"},
      {"a", std::nullopt, "a", "Error in a"},
      {"Error getting provider resource docs ", "error: 404 Not Found",
       "Error getting provider resource docs : error: 404 Not Found",
       "Error in Error getting provider resource docs : Error getting provider resource docs : error: 404 "
       "Not Found"},
      {"100% {literal}", "x", "100% {literal}: x", "Error in 100% {literal}: 100% {literal}: x"},
  };
  for (const Case& c : cases) {
    std::optional<Error> cause;
    if (c.cause) cause = makeError(*c.cause);
    CapturedLog log;
    Error error = logging::logAndReturnError(&log.logger(), c.context, cause);
    EXPECT_EQ(error.text, c.text);
    // The cause is kept as an error of its own besides being part of the text, so callers can
    // still examine it after wrapping.
    EXPECT_EQ(error.cause != nullptr, c.cause.has_value());
    if (error.cause) {
      EXPECT_EQ(error.cause->text, *c.cause);
    }
    EXPECT_THAT(log.messages(), ElementsAre(c.logged));

    // A null logger is allowed and must not change the text of the error that is returned.
    Error unlogged = logging::logAndReturnError(nullptr, c.context, cause);
    EXPECT_EQ(unlogged.text, c.text);
  }
}

// ---- Hostile registries: answers past the size limit, listings without end

TEST(SendRegistryCallTest, AnswersPastTheSizeLimitFailAndTheClientGoesOn) {
  constexpr size_t kLimit = limits::kMaxRegistryAnswerBytes;
  // {0} is the limit and {1} one byte more. Each is sent plain and compressed, so a limit that is
  // off by one shows on either path. The larger answers check that reading stops early and does
  // not wait for the end.
  FakeRegistry fake(fmt::format(
      "/v1/at-limit stream={0}\n/v1/past-limit stream={1}\n/v1/huge stream=2500000000\n/v1/endless endless\n"
      "/v1/bomb gzip-bomb=4294967296\n/v1/bomb-at-limit gzip-bomb={0}\n/v1/bomb-past-limit gzip-bomb={1}\n"
      "/v1/fine body=fine\n",
      kLimit, kLimit + 1));
  ASSERT_TRUE(fake.running());
  http::Client sender({});
  struct Case {
    std::string path;
    std::optional<size_t> size;  // an answer that is taken, of this size; else it fails
  };
  const std::vector<Case> cases = {
      {"at-limit", kLimit},  // counted after decompression, both ways
      {"bomb-at-limit", kLimit}, {"past-limit", std::nullopt}, {"bomb-past-limit", std::nullopt},
      {"huge", std::nullopt},    {"endless", std::nullopt},    {"bomb", std::nullopt},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    auto started = std::chrono::steady_clock::now();
    Result<std::string> body = get(api, c.path);
    // Not stuck (a sanitizer build moves the 64 MiB several times slower).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << c.path;
    if (c.size) {
      ASSERT_TRUE(body.ok()) << c.path << ": " << body.error().text;
      EXPECT_EQ(body->size(), *c.size) << c.path;
    } else {
      ASSERT_FALSE(body.ok()) << c.path;
      EXPECT_EQ(body.error().text,
                "Get \"" + fake.baseUrl() + "/v1/" + c.path + "\": registry answer larger than 64 MiB");
    }
    // Uses the same sender as the request that was just cut off, to show that an abandoned
    // transfer does not spoil the ones after it.
    Result<std::string> next = get(api, "fine");
    ASSERT_TRUE(next.ok()) << c.path << ": " << next.error().text;
    EXPECT_EQ(*next, "fine");
  }
}

TEST(SendPaginatedRegistryCallTest, AListingThatNeverEndsStopsAtThePageLimit) {
  // The prefix route gives the same single item for whatever page number is asked, so no page
  // comes back empty and only the limit can end the listing.
  FakeRegistry fake("/v2/list?x=1&page[number]= prefix body={\"data\":[{\"id\":\"again\"}]}\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log(logging::Level::Error);
  RegistryClient client(fake.baseUrl(), log.logger());

  Result<std::vector<Item>> items = getPages(client.api(), "list?x=1");

  ASSERT_FALSE(items.ok());
  const std::string context = "calling paginated registry API (page 1000)";
  EXPECT_EQ(items.error().text, context + ": registry listing did not end within 1000 pages");
  EXPECT_THAT(log.messages(), ElementsAre("Error in " + context + ": " + items.error().text));
  std::vector<std::string> targets = fake.requestTargets();
  // All 1000 allowed pages are fetched before the listing is given up, and page 1001 is not
  // requested.
  ASSERT_EQ(targets.size(), static_cast<size_t>(limits::kMaxRegistryPages));
  EXPECT_EQ(targets.front(), "/v2/list?x=1&page[number]=1");
  EXPECT_EQ(targets.back(), "/v2/list?x=1&page[number]=1000");
}

TEST(SendPaginatedRegistryCallTest, AListingThatEndsOnTheLastAllowedPageIsWhole) {
  // The exact route for page 1000 has to win over the prefix route listed before it. That gives
  // 999 pages of one item and then the empty page, hence 999 items from 1000 requests.
  FakeRegistry fake(
      "/v2/list?x=1&page[number]= prefix body={\"data\":[{\"id\":\"again\"}]}\n"
      "/v2/list?x=1&page[number]=1000 body={\"data\":[]}\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());
  Result<std::vector<Item>> items = getPages(client.api(), "list?x=1");
  ASSERT_TRUE(items.ok()) << items.error().text;
  EXPECT_EQ(items->size(), 999u);
  EXPECT_EQ(fake.requestTargets().size(), 1000u);
}

TEST(SendPaginatedRegistryCallTest, PagesHeldPastTheSizeLimitEndTheListing) {
  // Pages of exactly 1 MiB: 64 of them reach the limit, the 65th passes it.
  const std::string frame = R"({"data":[{"id":""}]})";
  // The frame is 20 bytes, so 1,048,556 letters in the id bring the page to exactly 1,048,576
  // bytes. A page of another size would move the page at which the listing is refused.
  const std::string page = R"({"data":[{"id":")" + std::string((1 << 20) - frame.size(), 'p') + R"("}]})";
  ASSERT_EQ(page.size(), size_t{1} << 20);
  FakeRegistry fake("/v2/list?x=1&page[number]= prefix body=" + page + "\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log(logging::Level::Error);
  RegistryClient client(fake.baseUrl(), log.logger());

  Result<std::vector<Item>> items = getPages(client.api(), "list?x=1");

  ASSERT_FALSE(items.ok());
  // Every page is far below the limit for a single answer; it is the sum over the listing that is
  // held to 64 MiB. 64 pages just reach it, and page 65 is fetched before the sum is found too
  // large.
  EXPECT_EQ(items.error().text,
            "calling paginated registry API (page 65): registry listing larger than 64 MiB");
  EXPECT_EQ(fake.requestTargets().size(), 65u);
  EXPECT_EQ(log.messages().size(), 1u);
}

// ---- The call's deadline and stop

// A registry that takes one connection, reads its request and never answers, and records when the
// client closes the connection.
class SilentRegistry {
 public:
  // Started in the body, as in RefusingProxy: mutex_ and the two time points are declared after
  // thread_ and must exist before serve() runs.
  SilentRegistry() {
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentRegistry() {
    // Every wait in serve() goes through awaitReadable, which looks at this flag at least every 20
    // ms, so the join ends promptly even with a client still connected.
    stopping_ = true;
    thread_.join();
  }

  std::string url() const { return listener_.url(); }
  // When the request arrived and when the connection was closed by the client, once they have.
  std::optional<std::chrono::steady_clock::time_point> requested() {
    std::lock_guard guard(mutex_);
    return requested_;
  }
  std::optional<std::chrono::steady_clock::time_point> closed() {
    std::lock_guard guard(mutex_);
    return closed_;
  }

 private:
  // Waits for `fd` to be readable, in short steps so that stopping is seen; false when stopping.
  bool awaitReadable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    while (!stopping_) {
      // A connection closed by the client also makes poll return here. The read that follows then
      // reports the end by returning 0.
      if (poll(&ready, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!awaitReadable(listener_.fd())) return;
    OwnedFd client(accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) return;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos && awaitReadable(client.get())) {
      ssize_t n = read(client.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      // Noted only after the whole header has been read, so a test that sees `requested` knows the
      // client has sent its request and is waiting for the answer.
      std::lock_guard guard(mutex_);
      requested_ = std::chrono::steady_clock::now();
    }
    while (awaitReadable(client.get())) {
      // Further bytes are read and dropped. A result of 0 or less means the client closed or reset
      // the connection, which is the moment the tests measure.
      if (read(client.get(), buffer, sizeof buffer) <= 0) {
        std::lock_guard guard(mutex_);
        closed_ = std::chrono::steady_clock::now();
        return;
      }
    }
  }

  LoopbackListener listener_{8};
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> requested_;
  std::optional<std::chrono::steady_clock::time_point> closed_;
};

TEST(CallTest, NothingIsSentOnceTheCallIsStoppedOrPastItsDeadline) {
  FakeRegistry fake("/v1/a body=a\n");
  ASSERT_TRUE(fake.running());
  http::Client sender({});
  using calls::StopReason;
  struct Case {
    std::string label;
    std::optional<std::chrono::milliseconds> deadlineIn;  // none: no deadline
    StopReason stop;
    std::string_view reason;
  };
  // A deadline of 0 ms has passed by the time the request is made, so it counts like the one
  // before it. The reason for the stop picks the text: Deadline gives the deadline's text even for
  // a call that has none, while Disconnected and Shutdown read as cancelled.
  const std::vector<Case> cases = {
      {"deadline passed", -1ms, StopReason::None, http::kCallDeadlineReason},
      {"deadline now", 0ms, StopReason::None, http::kCallDeadlineReason},
      {"cancelled", std::nullopt, StopReason::Cancelled, http::kCancelledReason},
      {"cancelled, deadline ahead", std::chrono::hours(1), StopReason::Cancelled, http::kCancelledReason},
      {"stopped at its deadline", std::nullopt, StopReason::Deadline, http::kCallDeadlineReason},
      {"client gone", std::nullopt, StopReason::Disconnected, http::kCancelledReason},
      {"server stopping", std::chrono::hours(1), StopReason::Shutdown, http::kCancelledReason},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    // The largest time point stands for a call without a deadline.
    calls::Call call("1",
                     c.deadlineIn ? calls::Clock::now() + *c.deadlineIn : calls::Clock::time_point::max());
    if (c.stop != StopReason::None) call.stop(c.stop);
    auto started = std::chrono::steady_clock::now();
    Result<std::string> body = runAsync(api.sendRegistryCall(call, "GET", "a"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << c.label;
    ASSERT_FALSE(body.ok()) << c.label;
    EXPECT_EQ(body.error().text, "Get \"" + fake.baseUrl() + "/v1/a\": " + std::string(c.reason)) << c.label;
    // The fake is shared by the cases, so this holds for all of them so far: none has sent a
    // request.
    EXPECT_TRUE(fake.requestTargets().empty()) << c.label;
  }
  // The cases compare with these same constants and would not notice a change in them, so the
  // wording is fixed here once.
  EXPECT_EQ(http::kCallDeadlineReason, "the call took longer than its 120 s deadline");
  EXPECT_EQ(http::kCancelledReason, "request cancelled");
  // Outside the call the same request goes out.
  CapturedLog log;
  registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
  Result<std::string> body = get(api, "a");
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_THAT(fake.requestTargets(), ElementsAre("/v1/a"));
}

TEST(CallTest, TheDeadlineCutsARequestShortAndNamesTheCallDeadline) {
  FakeRegistry fake("/v1/stuck hang\n/v1/slow delay=3000 body=slow\n/v1/quick delay=100 body=quick\n");
  ASSERT_TRUE(fake.running());
  http::Client sender({});
  struct Case {
    std::string path;
    std::optional<std::string> body;  // else the deadline error
  };
  // `stuck` gets no answer and `slow` would answer after 3 s, so for both it is the 600 ms
  // deadline that ends the wait. `quick` needs 100 ms and fits inside it.
  const std::vector<Case> cases = {{"stuck", std::nullopt}, {"slow", std::nullopt}, {"quick", "quick"}};
  for (const Case& c : cases) {
    CapturedLog log;
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    calls::Call call("1", calls::Clock::now() + 600ms);
    auto started = std::chrono::steady_clock::now();
    Result<std::string> body = runAsync(api.sendRegistryCall(call, "GET", c.path));
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (c.body) {
      ASSERT_TRUE(body.ok()) << c.path << ": " << body.error().text;
      EXPECT_EQ(*body, *c.body);
    } else {
      ASSERT_FALSE(body.ok()) << c.path;
      // The reason is a constant text: it speaks of 120 s whatever deadline the call was given.
      EXPECT_EQ(body.error().text, "Get \"" + fake.baseUrl() + "/v1/" + c.path +
                                       "\": the call took longer than its 120 s deadline");
      EXPECT_GE(elapsed, 590ms) << c.path;
      EXPECT_LT(elapsed, 2000ms) << c.path;
    }
  }
}

// The stop may come from another thread (a client's cancellation, a transport's shutdown) or from
// the loop itself (the call's deadline timer): either way the transfer ends at once, and the
// registry sees its connection closed.
TEST(CallTest, AStoppedCallsTransferEndsAtOnceAndItsConnectionCloses) {
  FakeRegistry fake("/v1/fine body=fine\n");
  ASSERT_TRUE(fake.running());
  http::Client sender({});
  using calls::StopReason;
  struct Case {
    std::string label;
    StopReason reason;
    bool fromTheLoop;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"cancelled from another thread", StopReason::Cancelled, false, http::kCancelledReason},
      {"client gone, from another thread", StopReason::Disconnected, false, http::kCancelledReason},
      {"deadline, from the loop", StopReason::Deadline, true, http::kCallDeadlineReason},
      {"cancelled from the loop", StopReason::Cancelled, true, http::kCancelledReason},
  };
  for (const Case& c : cases) {
    // Takes a single connection, so each case needs a new one.
    SilentRegistry silent;
    CapturedLog log;
    registry::RegistryApi api(silent.url(), sender, log.logger());
    registry::RegistryApi fine(fake.baseUrl(), sender, log.logger());
    // The deadline lies an hour ahead, which leaves the explicit stop as the one thing that can
    // end the request in time.
    calls::Call call("1", calls::Clock::now() + std::chrono::hours(1));
    Loop loop;
    std::optional<Result<std::string>> stuck, next;
    std::chrono::steady_clock::time_point stopped, ended;
    // The follow-up request needs a call of its own, because `call` is stopped by then and would
    // refuse to send.
    calls::Call after;
    loop.spawn([&]() -> Async<void> {
      stuck.emplace(co_await api.sendRegistryCall(call, "GET", "stuck"));
      ended = std::chrono::steady_clock::now();
      // The loop goes on serving.
      next.emplace(co_await fine.sendRegistryCall(after, "GET", "fine"));
    });
    // Declared after the objects its thread refers to. Its destructor joins before those are
    // destroyed, even when an ASSERT leaves the iteration early.
    std::jthread stopper;
    auto stopOnceRequested = [&] {
      // Waits up to about 1 s (500 times 2 ms) for the request to reach the registry. The 100 ms
      // after it make sure that the transfer is idle, waiting for its answer, when the stop comes
      // from this thread.
      for (int i = 0; i < 500 && !silent.requested(); ++i) std::this_thread::sleep_for(2ms);
      std::this_thread::sleep_for(100ms);
      // Written before the stop: the loop cannot finish without the stop, so the value is there
      // when it is read after run().
      stopped = std::chrono::steady_clock::now();
      call.stop(c.reason);
    };
    boost::asio::steady_timer poll(loop.context());
    // A std::function, and not an auto lambda, because the body has to name itself to set the
    // timer again. It looks every 10 ms and calls stop() from within a handler, on the thread that
    // also drives the transfer.
    std::function<void()> stopFromTheLoop = [&] {
      if (!silent.requested()) {
        poll.expires_after(10ms);
        poll.async_wait([&](boost::system::error_code) { stopFromTheLoop(); });
        return;
      }
      stopped = std::chrono::steady_clock::now();
      call.stop(c.reason);
    };
    if (c.fromTheLoop) {
      // This first call just arms the timer: the loop is not running yet, so no request can have
      // arrived.
      stopFromTheLoop();
    } else {
      stopper = std::jthread(stopOnceRequested);
    }
    loop.run();

    ASSERT_TRUE(stuck) << c.label;
    ASSERT_FALSE(stuck->ok()) << c.label;
    EXPECT_EQ(stuck->error().text, "Get \"" + silent.url() + "/v1/stuck\": " + std::string(c.error))
        << c.label;
    EXPECT_LT(ended - stopped, 500ms) << c.label;
    // The registry's thread notes the closing shortly after the client's side has ended, so it is
    // given up to about 1 s.
    for (int i = 0; i < 100 && !silent.closed(); ++i) std::this_thread::sleep_for(10ms);
    std::optional<std::chrono::steady_clock::time_point> closed = silent.closed();
    ASSERT_TRUE(closed) << c.label << ": the registry's connection stayed open";
    EXPECT_LT(*closed - stopped, 1s) << c.label;
    ASSERT_TRUE(next && next->ok()) << c.label;
  }
}

TEST(CallTest, APagedListingStopsAtTheDeadlineAndAsksNoFurther) {
  // Every page takes 200 ms and has an item, so the listing would go on far beyond the 700 ms of
  // the call's deadline.
  FakeRegistry fake("/v2/list?x=1&page[number]= prefix delay=200 body={\"data\":[{\"id\":\"1\"}]}\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log(logging::Level::Error);
  RegistryClient client(fake.baseUrl(), log.logger());
  calls::Call call("1", calls::Clock::now() + 700ms);
  auto started = std::chrono::steady_clock::now();
  Result<std::vector<Item>> items = runAsync(client.api().sendPaginatedRegistryCall<Item>(call, "list?x=1"));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(items.ok());
  EXPECT_THAT(items.error().text, StartsWith("calling paginated registry API (page "));
  EXPECT_THAT(items.error().text, ::testing::EndsWith("\": the call took longer than its 120 s deadline"));
  EXPECT_GE(elapsed, 690ms);
  EXPECT_LT(elapsed, 1500ms);
  // How many pages fit before the deadline depends on the machine's load; the page cut short is
  // the last one the registry got, or the one after it when the deadline came before its request
  // arrived.
  size_t made = fake.requestTargets().size();
  EXPECT_GE(made, 1u);
  // Pages are asked for at about 0, 200, 400 and 600 ms, so the fourth is the last that can be
  // under way at 700 ms.
  EXPECT_LE(made, 4u);
  const std::string pageAt = "calling paginated registry API (page ";
  // stoul stops at the first character that is no digit, so `4): ...` gives 4.
  const size_t cut = std::stoul(items.error().text.substr(pageAt.size()));
  EXPECT_TRUE(cut == made || cut == made + 1) << "page " << cut << " cut, " << made << " pages asked";
  // Twice the time a page takes: if the listing went on after the deadline, another request would
  // have arrived by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fake.requestTargets().size(), made) << "a request after the deadline";
}

// The entries a request's registry calls make go to that call's own log, whatever the logger's
// level, and not to another call's.
TEST(CallTest, RegistryLogEntriesGoToTheirCallsLog) {
  FakeRegistry fake("/v1/a body=alpha\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log(logging::Level::Error);
  RegistryClient client(fake.baseUrl(), log.logger());
  // These take Debug entries while the logger above takes only errors, so an entry found in
  // `asked` alone shows that a call's log does not depend on the logger's level. They are declared
  // before the calls that point to them and so outlive them.
  logging::RequestLog asked(logging::Level::Debug), other(logging::Level::Debug);
  calls::Call call("1"), otherCall("2");
  call.log = &asked;
  otherCall.log = &other;
  // Both requests are made under `call`, so their entries collect in one log in the order made.
  // The second fails, which puts an error entry behind its URL.
  ASSERT_TRUE(runAsync(client.api().sendRegistryCall(call, "GET", "a")).ok());
  ASSERT_FALSE(runAsync(client.api().getLatestProviderVersion(call, "quillon", "missing")).ok());
  std::vector<std::string> messages;
  for (const auto& [level, message] : asked.entries()) messages.push_back(message);
  const std::string base = fake.baseUrl() + "/v1/";
  EXPECT_THAT(messages,
              ElementsAre("Requested URL: " + base + "a", "Response status: 200 OK",
                          "Requested URL: " + base + "providers/quillon/missing",
                          "Error in latest provider version API request: latest provider version API "
                          "request: error: 404 Not Found"));
  EXPECT_TRUE(other.entries().empty());
  EXPECT_EQ(log.messages().size(), 1u) << "the logger's own output has the error only";
}

// ---- Redirects from https

TEST(RedirectTest, AnHttpsRequestFollowsHttpsRedirectsOnly) {
  // The fakes are made in this order because the address of one goes into the routes of the next:
  // `plain` redirects to `otherTls`, and `tls` redirects to both.
  FakeRegistry otherTls("/v1/b body=other secure\n", {.tls = true});
  ASSERT_TRUE(otherTls.running());
  FakeRegistry plain("/v1/a body=plain\n/v1/up redirect=" + otherTls.baseUrl() + "/v1/b\n");
  ASSERT_TRUE(plain.running());
  FakeRegistry tls("/v1/down redirect=" + plain.baseUrl() +
                       "/v1/a\n"
                       "/v1/down-later redirect=/v1/down\n"
                       "/v1/relative redirect=/v1/b\n"
                       "/v1/elsewhere redirect=" +
                       otherTls.baseUrl() +
                       "/v1/b\n"
                       "/v1/b body=secure\n",
                   {.tls = true});
  ASSERT_TRUE(tls.running());
  // Trust both self-signed certificates.
  TemporaryDirectory bundleDir("corvane-bundle");
  ASSERT_TRUE(bundleDir.made());
  const std::string bundle = bundleDir.file("bundle.pem");
  {
    // The block closes the stream, so the bundle is fully written before the client is given its
    // name.
    std::ofstream out(bundle, std::ios::binary);
    out << std::ifstream(tls.certificateFile()).rdbuf() << std::ifstream(otherTls.certificateFile()).rdbuf();
  }
  ScopedEnv cleared(kProxyVariables);
  http::Client client(http::ClientOptions{.caFile = bundle});
  const std::string refused = "refused: a request made over https follows https redirects only";
  struct Case {
    std::string url;
    std::string result;  // the body, or the error text
  };
  // The rule is applied at every hop: down-later first goes from https to https, which is allowed,
  // and is refused at the second step. The error names the URL asked for and the target that was
  // refused, not the hop in between.
  const std::vector<Case> cases = {
      {tls.baseUrl() + "/v1/down",
       "Get \"" + tls.baseUrl() + "/v1/down\": redirect to \"" + plain.baseUrl() + "/v1/a\" " + refused},
      {tls.baseUrl() + "/v1/down-later", "Get \"" + tls.baseUrl() + "/v1/down-later\": redirect to \"" +
                                             plain.baseUrl() + "/v1/a\" " + refused},
      {tls.baseUrl() + "/v1/relative", "secure"},
      {tls.baseUrl() + "/v1/elsewhere", "other secure"},
      {plain.baseUrl() + "/v1/up", "other secure"},  // from http, https is fine
      {plain.baseUrl() + "/v1/a", "plain"},
  };
  for (const Case& c : cases) {
    Result<http::Response> response = send(client, c.url);
    // Folds the three outcomes into one string, so that an unexpected status shows up as such and
    // is not taken for a body.
    std::string result = !response.ok()                ? response.error().text
                         : response->statusCode != 200 ? "status " + response->status
                                                       : response->body;
    EXPECT_EQ(result, c.result) << c.url;
  }
  // The refused hops never reached the plain registry.
  EXPECT_THAT(plain.requestTargets(), ElementsAre("/v1/up", "/v1/a"));
}

// ---- Transfers side by side on one event loop

// What sendAtOnce saw: each request's body, when the first finished, and the time of the whole.
struct Round {
  std::vector<Result<std::string>> bodies;
  // Starts at the largest time point so that the first std::min takes the first real finishing
  // time.
  std::chrono::steady_clock::time_point firstDone = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::duration elapsed{};
};

// Sends `count` requests for `path` at once on `loop` and runs it until all have ended.
Round sendAtOnce(Loop& loop, const registry::RegistryApi& api, std::string_view path, int count) {
  calls::Call call;
  // Sized before the coroutines are spawned: they hold references to its elements, which growing
  // the vector would invalidate.
  std::vector<std::optional<Result<std::string>>> bodies(static_cast<size_t>(count));
  Round round;
  for (auto& body : bodies) {
    // `body` is itself a reference, so capturing it gives every coroutine its own element and not
    // a loop variable that is gone when the coroutine runs.
    loop.spawn([&]() -> Async<void> {
      body.emplace(co_await api.sendRegistryCall(call, "GET", path));
      round.firstDone = std::min(round.firstDone, std::chrono::steady_clock::now());
    });
  }
  // Spawning only queues the coroutines; they begin inside run(), so the clock starts here.
  auto started = std::chrono::steady_clock::now();
  loop.run();
  round.elapsed = std::chrono::steady_clock::now() - started;
  // run() returns normally only when every coroutine has ended, so each optional holds a result
  // and may be dereferenced.
  for (auto& body : bodies) round.bodies.push_back(std::move(*body));
  return round;
}

TEST(ParallelTransfersTest, SixteenRequestsRunAtOnceOnOneLoopOnKeptAliveConnections) {
  FakeRegistry fake("/v1/slow delay=300 peer-port\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log(logging::Level::Info);
  RegistryClient client(fake.baseUrl(), log.logger());
  // One loop serves both rounds, because kept-alive connections belong to the loop and would go
  // with it.
  Loop loop;
  constexpr int kAtOnce = static_cast<int>(limits::kMaxRequestsInFlight);
  std::vector<std::set<std::string>> ports;
  std::chrono::steady_clock::time_point firstIdle;
  std::chrono::steady_clock::duration longestIdle{};
  for (int round = 0; round < 2; ++round) {
    // Measured from the first transfer to finish in round one, whose connection has been idle the
    // longest.
    if (round == 1) longestIdle = std::chrono::steady_clock::now() - firstIdle;
    Round sent = sendAtOnce(loop, client.api(), "slow", kAtOnce);
    firstIdle = sent.firstDone;
    // One after another they would take 16 × 300 ms = 4.8 s; at once, about the time of one, and
    // the overhead (which a loaded machine stretches).
    EXPECT_LT(sent.elapsed, 1500ms) << "round " << round;
    // The bodies tell connections apart: the route answers with the peer's port, so as many
    // different bodies as requests means that no two shared a connection.
    std::set<std::string> seen;
    for (const Result<std::string>& body : sent.bodies) {
      ASSERT_TRUE(body.ok()) << body.error().text;
      seen.insert(*body);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kAtOnce)) << "round " << round << ": one connection each";
    ports.push_back(std::move(seen));
  }
  // Every transfer of the second round found a kept-alive connection of the first in the loop's
  // cache. The fake closes a connection left idle for 2 s, so on a machine so loaded that the first
  // round straggled that long the check would test the fake instead.
  if (longestIdle < 1800ms) {
    EXPECT_EQ(ports[1], ports[0]);
  } else {
    std::cerr << "connection reuse not checked: a connection stood idle for "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longestIdle).count() << " ms\n";
  }
}

TEST(ParallelTransfersTest, TransfersPastTheHostsConnectionCapWaitForAConnection) {
  FakeRegistry fake("/v1/slow delay=400 peer-port\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log(logging::Level::Info);
  RegistryClient client(fake.baseUrl(), log.logger());
  Loop loop;
  constexpr int kCap = static_cast<int>(limits::kMaxRegistryConnectionsPerHost);
  Round sent = sendAtOnce(loop, client.api(), "slow", kCap + 8);
  std::set<std::string> ports;
  for (const Result<std::string>& body : sent.bodies) {
    ASSERT_TRUE(body.ok()) << body.error().text;
    ports.insert(*body);
  }
  // Fewer ports than requests: the eight extra transfers took over connections that had become
  // free and opened none of their own.
  EXPECT_EQ(ports.size(), static_cast<size_t>(kCap)) << "connections opened";
  // The last eight waited for the first ones' connections: two rounds of 400 ms.
  EXPECT_GE(sent.elapsed, 790ms);
  EXPECT_LT(sent.elapsed, 2500ms);
  EXPECT_EQ(fake.requestTargets().size(), static_cast<size_t>(kCap + 8));
}

TEST(ParallelTransfersTest, ManyLoopsOverTlsShareOneClientSafely) {
#if defined(__SANITIZE_THREAD__)
  // libcurl and OpenSSL are not instrumented: ThreadSanitizer sees only half of OpenSSL 3.0's own
  // locking while connections load their certificates in parallel (OPENSSL_sk_dup against
  // OPENSSL_sk_free), a report about libcrypto that this code cannot act on.
  GTEST_SKIP() << "OpenSSL is not instrumented for ThreadSanitizer";
#endif
  FakeRegistry fake("/v1/a body=alpha\n/v1/b delay=5 gzip body=beta\n", {.tls = true});
  ASSERT_TRUE(fake.running());
  ScopedEnv cleared(kProxyVariables);
  http::Client client(http::ClientOptions{.caFile = fake.certificateFile()});
  constexpr int kLoops = 6, kRequests = 24;
  std::latch start(kLoops);
  std::vector<std::future<int>> loops;
  for (int t = 0; t < kLoops; ++t) {
    loops.push_back(std::async(std::launch::async, [&, t] {
      // Holds the threads back until all six have arrived, so their first TLS connections are set
      // up at the same time, where unguarded shared state would show.
      start.arrive_and_wait();
      calls::Call call;
      Loop loop;
      int good = 0;
      for (int i = 0; i < kRequests; ++i) {
        // `kind` is copied when the coroutine is spawned, because `i` has moved on by the time it
        // runs. The rest is captured by reference and outlives loop.run(); `good` belongs to this
        // thread alone.
        loop.spawn([&, kind = (t + i) % 3]() -> Async<void> {
          std::string path = kind == 0 ? "/v1/a" : kind == 1 ? "/v1/b" : "/v1/missing";
          Result<http::Response> response = co_await client.send(call, "GET", fake.baseUrl() + path);
          // At the sender's level a 404 is a successful exchange that carries a status.
          // RegistryApi is what turns it into an error, so the missing path counts as good here
          // when its response is ok.
          good += response.ok() && (kind == 2 ? response->statusCode == 404
                                              : response->statusCode == 200 &&
                                                    response->body == (kind == 0 ? "alpha" : "beta"));
        });
      }
      loop.run();
      return good;
    }));
  }
  for (auto& loop : loops) EXPECT_EQ(loop.get(), kRequests);
}

// ---- Event loops come and go

// Open descriptors of this process.
size_t openDescriptors() {
  // Walking the directory opens a descriptor that is counted too. It adds the same to every count,
  // so counts can be compared with each other though not read as exact numbers.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// A loop ended with a transfer under way takes it down with it, connection and all; the client
// goes on serving other loops, and loops made and ended one after another leave nothing open.
TEST(EventLoopTest, ALoopEndedMidTransferClosesItsConnectionAndLeavesNothingOpen) {
  FakeRegistry fake("/v1/a body=alpha\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());
  ASSERT_TRUE(get(client.api(), "a").ok());  // libcurl loaded, its own descriptors made
  const size_t before = openDescriptors();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(get(client.api(), "a").ok());
  // Each get() makes and ends an event loop, so a single descriptor lost per loop would show here
  // as 20 more.
  EXPECT_LE(openDescriptors(), before) << "loops that ended left descriptors open";

  SilentRegistry silent;
  http::Client sender({});
  registry::RegistryApi silentApi(silent.url(), sender, log.logger());
  // Made outside the block, like the API and its sender, because the suspended coroutine refers to
  // them until the loop is destroyed.
  calls::Call call;
  std::chrono::steady_clock::time_point ended;
  {
    // The loop is destroyed at the end of this block while the coroutine still waits for its
    // answer. That destruction is what has to close the connection.
    boost::asio::io_context loop;
    boost::asio::co_spawn(
        loop, [&]() -> Async<void> { (void)co_await silentApi.sendRegistryCall(call, "GET", "stuck"); },
        boost::asio::detached);
    // Runs the loop in slices of 10 ms, for 2.5 s at most, and stops as soon as the registry has
    // the request. A plain run() would wait for an answer that does not come.
    for (int i = 0; i < 250 && !silent.requested(); ++i) loop.run_for(10ms);
    ASSERT_TRUE(silent.requested());
    ended = std::chrono::steady_clock::now();
  }
  for (int i = 0; i < 100 && !silent.closed(); ++i) std::this_thread::sleep_for(10ms);
  std::optional<std::chrono::steady_clock::time_point> closed = silent.closed();
  ASSERT_TRUE(closed) << "the connection outlived its loop";
  EXPECT_LT(*closed - ended, 1s);
  // The silent registry's listener is the one more.
  EXPECT_LE(openDescriptors(), before + 1) << "the ended loop left descriptors open";
  Result<std::string> after = get(client.api(), "a");
  ASSERT_TRUE(after.ok()) << after.error().text;
}

TEST(RegistryClientTest, BaseAddressFromTheEnvironment) {
  // An empty value counts as unset and gives the default address. All slashes at the end are
  // removed, two in the last case, so that a path can be added after a single one.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "https://registry.corvane.io"},
      {"", "https://registry.corvane.io"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://mirror.example:9443//", "https://mirror.example:9443"},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env({{"CORVANE_REGISTRY_URL", value}});
    CapturedLog log;
    Result<std::unique_ptr<RegistryClient>> client = registry::initRegistryClient(log.logger());
    ASSERT_TRUE(client) << client.error().text;
    EXPECT_EQ((*client)->api().baseUrl(), expected) << value.value_or("(unset)");
  }
}

}  // namespace
