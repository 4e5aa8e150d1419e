// Registry calls end to end against the fake registry: URLs, statuses, logging, paging,
// redirects, compression, time limits, TLS and proxies; answers past the size limit, listings that
// never end, the call's deadline and cancellation, https redirects, and parallel transfers.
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
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/call_limits.h"
#include "common/limits.h"
#include "fake_registry_fixture.h"
#include "httpclient/http_client.h"
#include "log/logged_error.h"
#include "log/logger.h"
#include "registry/registry_api.h"
#include "tests/captured_log.h"
#include "tests/loopback.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Item {
  std::string id;
};

}  // namespace

template <>
struct json::Fields<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto list = std::make_tuple(json::field("id", &Item::id));
};

namespace {

using registry::RegistryClient;

// A TCP listener that plays a proxy refusing everything: it records the first request line of
// each connection and answers 403.
class RefusingProxy {
 public:
  RefusingProxy() {
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingProxy() {
    stopping_ = true;
    thread_.join();
  }

  std::string url() const { return listener_.url(); }
  std::vector<std::string> requestLines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listener_.fd(), POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      int client = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard guard(mutex_);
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
  RegistryClient client(fake.baseUrl() + "/", log.logger());

  Result<std::string> v1 = client.api().sendRegistryCall("GET", "providers/quillon/aws");
  Result<std::string> v2 = client.api().sendRegistryCall(
      "GET", "provider-docs?filter[provider-version]=1&filter[category]=guides", "v2");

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
    size_t before = fake.requestTargets().size();
    Result<std::string> body = api.sendRegistryCall("GET", c.path, "v2");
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

TEST(SendRegistryCallTest, ServesBodiesFromFixtureFiles) {
  TemporaryDirectory fixtures("corvane-fixtures");
  ASSERT_TRUE(fixtures.made());
  const std::string directory = fixtures.path().string();
  std::filesystem::create_directory(directory + "/providers");
  const std::string content = "{\"version\": \"5.1.0\"}\n";
  std::ofstream(directory + "/providers/aws.json", std::ios::binary) << content;
  {
    FakeRegistry fake("/v1/providers/quillon/aws file=providers/aws.json\n", {.fixturesDir = directory});
    ASSERT_TRUE(fake.running());
    CapturedLog log;
    RegistryClient client(fake.baseUrl(), log.logger());
    Result<std::string> body = client.api().sendRegistryCall("GET", "providers/quillon/aws");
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
    Result<std::string> body = api.sendRegistryCall("GET", c.path);
    ASSERT_TRUE(body.ok()) << body.error().text;
    EXPECT_THAT(log.messages(), ElementsAreArray(c.expected)) << "level " << static_cast<int>(c.level);
  }
}

TEST(SendRegistryCallTest, EmptyOkBodyIsNoError) {
  FakeRegistry fake("/v1/empty body=\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());
  Result<std::string> body = client.api().sendRegistryCall("GET", "empty");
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
    Result<std::string> body = api.sendRegistryCall("GET", path);
    ASSERT_FALSE(body.ok()) << path;
    EXPECT_EQ(body.error().text, expected) << path;
    EXPECT_THAT(log.messages(), ElementsAre("Requested URL: " + fake.baseUrl() + "/v1/" + path)) << path;
  }
}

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
  const std::vector<Case> cases = {
      {"truncated", "transfer closed"},
      {"reset", "reset"},
      {"loop", "stopped after 10 redirects"},
      {"bad%zzescape", "invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    Result<std::string> body = api.sendRegistryCall("GET", c.path);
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
    FakeRegistry fake("");
    ASSERT_TRUE(fake.running());
    port = fake.port();
  }
  CapturedLog log;
  RegistryClient client("http://127.0.0.1:" + std::to_string(port), log.logger());
  Result<std::string> body = client.api().sendRegistryCall("GET", "x");
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().text, StartsWith("Get \"http://127.0.0.1:" + std::to_string(port) + "/v1/x\": "));
  EXPECT_THAT(body.error().text, HasSubstr("onnect"));
}

TEST(SendRegistryCallTest, FollowsAtMostTenRedirectsInARow) {
  // /v1/hop0 -> /v1/hop1 -> ... -> /v1/hop11, which answers.
  std::string routes;
  for (int i = 0; i < 11; ++i) routes += fmt::format("/v1/hop{} redirect=/v1/hop{}\n", i, i + 1);
  routes += "/v1/hop11 body=arrived\n";
  FakeRegistry fake(routes);
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());

  Result<std::string> tenHops = client.api().sendRegistryCall("GET", "hop1");
  ASSERT_TRUE(tenHops.ok()) << tenHops.error().text;
  EXPECT_EQ(*tenHops, "arrived");

  Result<std::string> elevenHops = client.api().sendRegistryCall("GET", "hop0");
  ASSERT_FALSE(elevenHops.ok());
  EXPECT_EQ(elevenHops.error().text, "Get \"" + fake.baseUrl() + "/v1/hop0\": stopped after 10 redirects");
}

TEST(SendRegistryCallTest, DecompressesGzipAndKeepsLargeBodiesWhole) {
  const std::string json = R"({"data":[{"id":"compressed"}]})";
  FakeRegistry fake("/v1/gz gzip body=" + json +
                    "\n/v1/large generate=20000000\n/v1/large-gz gzip generate=3000000\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());

  Result<std::string> gz = client.api().sendRegistryCall("GET", "gz");
  ASSERT_TRUE(gz.ok()) << gz.error().text;
  EXPECT_EQ(*gz, json);

  for (auto [path, size] : {std::pair{"large", 20'000'000u}, std::pair{"large-gz", 3'000'000u}}) {
    Result<std::string> large = client.api().sendRegistryCall("GET", path);
    ASSERT_TRUE(large.ok()) << large.error().text;
    EXPECT_EQ(large->size(), size) << path;
    EXPECT_THAT(*large, StartsWith(R"({"data":{)")) << path;
    EXPECT_EQ(large->substr(large->size() - 4), R"("}}})") << path;
  }
}

TEST(SendRegistryCallTest, OneClientServesManyThreadsAtOnce) {
  FakeRegistry fake("/v1/a body=alpha\n/v1/b delay=20 body=beta\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());
  constexpr int kThreads = 8, kRequests = 15;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      int good = 0;
      for (int i = 0; i < kRequests; ++i) {
        bool alpha = (t + i) % 2 == 0;
        Result<std::string> body = client.api().sendRegistryCall("GET", alpha ? "a" : "b");
        good += body.ok() && *body == (alpha ? "alpha" : "beta");
      }
      return good;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), kRequests);
  EXPECT_EQ(fake.requestTargets().size(), static_cast<size_t>(kThreads * kRequests));
}

TEST(SendRegistryCallTest, HungRegistryTimesOutWhileOtherRequestsAreServed) {
  FakeRegistry fake("/v1/stuck hang\n/v1/fine body=fine\n");
  ASSERT_TRUE(fake.running());
  // A request limit short enough to wait out here; the default one is limits::kRegistryRequestLimit.
  constexpr auto kRequestLimit = std::chrono::milliseconds(1500);
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger(), {.requestLimit = kRequestLimit});

  auto started = std::chrono::steady_clock::now();
  auto stuck = std::async(std::launch::async, [&] {
    Result<std::string> body = client.api().sendRegistryCall("GET", "stuck");
    return std::pair{std::move(body), std::chrono::steady_clock::now() - started};
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Result<std::string> fine = client.api().sendRegistryCall("GET", "fine");
  ASSERT_TRUE(fine.ok()) << fine.error().text;
  EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other request was served only after the hung one gave up";

  auto [body, elapsed] = stuck.get();
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().text, StartsWith("Get \"" + fake.baseUrl() + "/v1/stuck\": "));
  EXPECT_THAT(body.error().text, HasSubstr("timed out"));
  EXPECT_GE(elapsed, kRequestLimit - std::chrono::milliseconds(50));
  EXPECT_LT(elapsed, kRequestLimit + std::chrono::seconds(5));

  Result<std::string> after = client.api().sendRegistryCall("GET", "fine");
  ASSERT_TRUE(after.ok()) << after.error().text;
}

TEST(SendRegistryCallTest, RefusesAnUntrustedCertificate) {
  FakeRegistry fake("/v1/a body=secret\n", {.tls = true});
  ASSERT_TRUE(fake.running());
  ASSERT_THAT(fake.baseUrl(), StartsWith("https://"));
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());
  Result<std::string> body = client.api().sendRegistryCall("GET", "a");
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.error().text, StartsWith("Get \"" + fake.baseUrl() + "/v1/a\": "));
  EXPECT_THAT(body.error().text, HasSubstr("certificate"));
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
    ScopedEnv cleared(kProxyVariables);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    size_t linesBefore = proxy.requestLines().size();
    CapturedLog log;
    RegistryClient client(c.baseUrl, log.logger());

    Result<std::string> body = client.api().sendRegistryCall("GET", "a");

    std::vector<std::string> lines = proxy.requestLines();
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

  Result<std::string> first = client.api().sendRegistryCall("GET", "a");
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  Result<std::string> second = client.api().sendRegistryCall("GET", "a");

  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().text, HasSubstr("certificate"));
  EXPECT_TRUE(proxy.requestLines().empty());
}

TEST(SendPaginatedRegistryCallTest, WalksPagesUntilAnEmptyOne) {
  const std::string listing = "/v2/provider-docs?filter[provider-version]=7&filter[category]=guides";
  FakeRegistry fake(
      listing + "&page[number]=1 body={\"data\":[{\"id\":\"1\"},{\"id\":\"2\"},{\"id\":\"3\"}]}\n" + listing +
      "&page[number]=2 body={\"data\":[{\"id\":\"4\"},{\"id\":\"5\"}],\"meta\":{}}\n" + listing +
      "&page[number]=3 body={\"data\":[]}\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());

  Result<std::vector<Item>> items = client.api().sendPaginatedRegistryCall<Item>(
      "provider-docs?filter[provider-version]=7&filter[category]=guides");

  ASSERT_TRUE(items.ok()) << items.error().text;
  std::vector<std::string> ids;
  for (const Item& item : *items) ids.push_back(item.id);
  EXPECT_THAT(ids, ElementsAre("1", "2", "3", "4", "5"));
  EXPECT_THAT(fake.requestTargets(), ElementsAre(listing + "&page[number]=1", listing + "&page[number]=2",
                                                 listing + "&page[number]=3"));
}

TEST(SendPaginatedRegistryCallTest, EmptyFirstPageEndsAtOnce) {
  for (std::string firstPage : {"{\"data\":null}", "{}", "null", "{\"data\":[]}"}) {
    FakeRegistry fake("/v2/list?x=1&page[number]=1 body=" + firstPage + "\n");
    ASSERT_TRUE(fake.running());
    CapturedLog log;
    RegistryClient client(fake.baseUrl(), log.logger());
    Result<std::vector<Item>> items = client.api().sendPaginatedRegistryCall<Item>("list?x=1");
    ASSERT_TRUE(items.ok()) << firstPage << ": " << items.error().text;
    EXPECT_TRUE(items->empty()) << firstPage;
    EXPECT_EQ(fake.requestTargets().size(), 1u) << firstPage;
  }
}

TEST(SendPaginatedRegistryCallTest, FailingPageDropsEverythingAndLogsOnce) {
  struct Case {
    std::string secondPage;  // route options for page 2
    std::string error;       // expected error text, or its beginning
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

    Result<std::vector<Item>> items = client.api().sendPaginatedRegistryCall<Item>("list?x=1");

    ASSERT_FALSE(items.ok()) << c.secondPage;
    if (c.exact) {
      EXPECT_EQ(items.error().text, c.error);
    } else {
      EXPECT_THAT(items.error().text, StartsWith(c.error));
      EXPECT_GT(items.error().text.size(), c.error.size()) << "the decoder's reason is missing";
    }
    std::string context = c.error.substr(0, c.error.find(':'));
    EXPECT_THAT(log.messages(), ElementsAre("Error in " + context + ": " + items.error().text))
        << c.secondPage;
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
    EXPECT_EQ(error.cause != nullptr, c.cause.has_value());
    if (error.cause) {
      EXPECT_EQ(error.cause->text, *c.cause);
    }
    EXPECT_THAT(log.messages(), ElementsAre(c.logged));

    Error unlogged = logging::logAndReturnError(nullptr, c.context, cause);
    EXPECT_EQ(unlogged.text, c.text);
  }
}

// ---- Hostile registries: answers past the size limit, listings without end

TEST(SendRegistryCallTest, AnswersPastTheSizeLimitFailAndTheClientGoesOn) {
  constexpr size_t kLimit = limits::kMaxRegistryAnswerBytes;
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
    Result<std::string> body = api.sendRegistryCall("GET", c.path);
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
    Result<std::string> next = api.sendRegistryCall("GET", "fine");
    ASSERT_TRUE(next.ok()) << c.path << ": " << next.error().text;
    EXPECT_EQ(*next, "fine");
  }
}

TEST(SendPaginatedRegistryCallTest, AListingThatNeverEndsStopsAtThePageLimit) {
  FakeRegistry fake("/v2/list?x=1&page[number]= prefix body={\"data\":[{\"id\":\"again\"}]}\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log(logging::Level::Error);
  RegistryClient client(fake.baseUrl(), log.logger());

  Result<std::vector<Item>> items = client.api().sendPaginatedRegistryCall<Item>("list?x=1");

  ASSERT_FALSE(items.ok());
  const std::string context = "calling paginated registry API (page 1000)";
  EXPECT_EQ(items.error().text, context + ": registry listing did not end within 1000 pages");
  EXPECT_THAT(log.messages(), ElementsAre("Error in " + context + ": " + items.error().text));
  std::vector<std::string> targets = fake.requestTargets();
  ASSERT_EQ(targets.size(), static_cast<size_t>(limits::kMaxRegistryPages));
  EXPECT_EQ(targets.front(), "/v2/list?x=1&page[number]=1");
  EXPECT_EQ(targets.back(), "/v2/list?x=1&page[number]=1000");
}

TEST(SendPaginatedRegistryCallTest, AListingThatEndsOnTheLastAllowedPageIsWhole) {
  FakeRegistry fake(
      "/v2/list?x=1&page[number]= prefix body={\"data\":[{\"id\":\"again\"}]}\n"
      "/v2/list?x=1&page[number]=1000 body={\"data\":[]}\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());
  Result<std::vector<Item>> items = client.api().sendPaginatedRegistryCall<Item>("list?x=1");
  ASSERT_TRUE(items.ok()) << items.error().text;
  EXPECT_EQ(items->size(), 999u);
  EXPECT_EQ(fake.requestTargets().size(), 1000u);
}

TEST(SendPaginatedRegistryCallTest, PagesHeldPastTheSizeLimitEndTheListing) {
  // Pages of exactly 1 MiB: 64 of them reach the limit, the 65th passes it.
  const std::string frame = R"({"data":[{"id":""}]})";
  const std::string page = R"({"data":[{"id":")" + std::string((1 << 20) - frame.size(), 'p') + R"("}]})";
  ASSERT_EQ(page.size(), size_t{1} << 20);
  FakeRegistry fake("/v2/list?x=1&page[number]= prefix body=" + page + "\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log(logging::Level::Error);
  RegistryClient client(fake.baseUrl(), log.logger());

  Result<std::vector<Item>> items = client.api().sendPaginatedRegistryCall<Item>("list?x=1");

  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().text,
            "calling paginated registry API (page 65): registry listing larger than 64 MiB");
  EXPECT_EQ(fake.requestTargets().size(), 65u);
  EXPECT_EQ(log.messages().size(), 1u);
}

// ---- The call's deadline and cancellation

calls::CallLimits deadlineIn(std::chrono::milliseconds left) {
  return calls::CallLimits{.cancel = {}, .deadline = calls::Clock::now() + left};
}

TEST(CallLimitsTest, NothingIsSentPastTheDeadlineOrAfterCancellation) {
  FakeRegistry fake("/v1/a body=a\n");
  ASSERT_TRUE(fake.running());
  http::Client sender({});
  std::stop_source cancelled;
  cancelled.request_stop();
  struct Case {
    std::string label;
    calls::CallLimits limits;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"deadline passed", deadlineIn(std::chrono::milliseconds(-1)), http::kCallDeadlineReason},
      {"deadline now", calls::CallLimits{.cancel = {}, .deadline = calls::Clock::now()},
       http::kCallDeadlineReason},
      {"cancelled", calls::CallLimits{.cancel = cancelled.get_token()}, http::kCancelledReason},
      {"cancelled, deadline ahead",
       calls::CallLimits{.cancel = cancelled.get_token(),
                         .deadline = calls::Clock::now() + std::chrono::hours(1)},
       http::kCancelledReason},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    auto started = std::chrono::steady_clock::now();
    Result<std::string> body = [&] {
      calls::CallScope scope(c.limits);
      return api.sendRegistryCall("GET", "a");
    }();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100)) << c.label;
    ASSERT_FALSE(body.ok()) << c.label;
    EXPECT_EQ(body.error().text, "Get \"" + fake.baseUrl() + "/v1/a\": " + std::string(c.reason)) << c.label;
    EXPECT_TRUE(fake.requestTargets().empty()) << c.label;
  }
  EXPECT_EQ(http::kCallDeadlineReason, "the call took longer than its 120 s deadline");
  EXPECT_EQ(http::kCancelledReason, "request cancelled");
  // Outside the call the same request goes out.
  CapturedLog log;
  registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
  Result<std::string> body = api.sendRegistryCall("GET", "a");
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_THAT(fake.requestTargets(), ElementsAre("/v1/a"));
}

TEST(CallLimitsTest, TheDeadlineCutsARequestShortAndNamesTheCallDeadline) {
  FakeRegistry fake("/v1/stuck hang\n/v1/slow delay=3000 body=slow\n/v1/quick delay=100 body=quick\n");
  ASSERT_TRUE(fake.running());
  http::Client sender({});
  struct Case {
    std::string path;
    std::optional<std::string> body;  // else the deadline error
  };
  const std::vector<Case> cases = {{"stuck", std::nullopt}, {"slow", std::nullopt}, {"quick", "quick"}};
  for (const Case& c : cases) {
    CapturedLog log;
    registry::RegistryApi api(fake.baseUrl(), sender, log.logger());
    calls::CallLimits limits = deadlineIn(std::chrono::milliseconds(600));
    calls::CallScope scope(limits);
    auto started = std::chrono::steady_clock::now();
    Result<std::string> body = api.sendRegistryCall("GET", c.path);
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (c.body) {
      ASSERT_TRUE(body.ok()) << c.path << ": " << body.error().text;
      EXPECT_EQ(*body, *c.body);
    } else {
      ASSERT_FALSE(body.ok()) << c.path;
      EXPECT_EQ(body.error().text, "Get \"" + fake.baseUrl() + "/v1/" + c.path +
                                       "\": the call took longer than its 120 s deadline");
      EXPECT_GE(elapsed, std::chrono::milliseconds(590)) << c.path;
      EXPECT_LT(elapsed, std::chrono::milliseconds(2000)) << c.path;
    }
  }
}

TEST(CallLimitsTest, CancellationStopsATransferUnderWay) {
  FakeRegistry fake("/v1/stuck hang\n/v1/fine body=fine\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log;
  RegistryClient client(fake.baseUrl(), log.logger());
  std::stop_source source;
  calls::CallLimits limits{.cancel = source.get_token(),
                           .deadline = calls::Clock::now() + std::chrono::hours(1)};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    source.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  Result<std::string> body = [&] {
    calls::CallScope scope(limits);
    return client.api().sendRegistryCall("GET", "stuck");
  }();
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text, "Get \"" + fake.baseUrl() + "/v1/stuck\": request cancelled");
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  // libcurl asks the progress callback about once a second while nothing arrives.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  Result<std::string> next = client.api().sendRegistryCall("GET", "fine");
  ASSERT_TRUE(next.ok()) << next.error().text;
}

TEST(CallLimitsTest, APagedListingStopsAtTheDeadlineAndAsksNoFurther) {
  FakeRegistry fake("/v2/list?x=1&page[number]= prefix delay=200 body={\"data\":[{\"id\":\"1\"}]}\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log(logging::Level::Error);
  RegistryClient client(fake.baseUrl(), log.logger());
  calls::CallLimits limits = deadlineIn(std::chrono::milliseconds(700));
  auto started = std::chrono::steady_clock::now();
  Result<std::vector<Item>> items = [&] {
    calls::CallScope scope(limits);
    return client.api().sendPaginatedRegistryCall<Item>("list?x=1");
  }();
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(items.ok());
  EXPECT_THAT(items.error().text, StartsWith("calling paginated registry API (page "));
  EXPECT_THAT(items.error().text, ::testing::EndsWith("\": the call took longer than its 120 s deadline"));
  EXPECT_GE(elapsed, std::chrono::milliseconds(690));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  size_t made = fake.requestTargets().size();
  EXPECT_GE(made, 3u);
  EXPECT_LE(made, 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(fake.requestTargets().size(), made) << "a request after the deadline";
}

// ---- Redirects from https

TEST(RedirectTest, AnHttpsRequestFollowsHttpsRedirectsOnly) {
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
    Result<http::Response> response = client.send("GET", c.url);
    std::string result = !response.ok()                ? response.error().text
                         : response->statusCode != 200 ? "status " + response->status
                                                       : response->body;
    EXPECT_EQ(result, c.result) << c.url;
  }
  // The refused hops never reached the plain registry.
  EXPECT_THAT(plain.requestTargets(), ElementsAre("/v1/up", "/v1/a"));
}

// ---- Parallel transfers on the shared client

// What sendAtOnce saw: each request's body, when the first finished, and the time of the whole.
struct Round {
  std::vector<Result<std::string>> bodies;
  std::chrono::steady_clock::time_point firstDone = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::duration elapsed{};
};

// Sends `count` requests for `path` at once, one thread each.
Round sendAtOnce(RegistryClient& client, std::string_view path, int count) {
  std::latch start(count + 1);
  std::vector<std::future<std::pair<Result<std::string>, std::chrono::steady_clock::time_point>>> workers;
  for (int i = 0; i < count; ++i) {
    workers.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      Result<std::string> body = client.api().sendRegistryCall("GET", path);
      return std::pair{std::move(body), std::chrono::steady_clock::now()};
    }));
  }
  start.arrive_and_wait();
  auto started = std::chrono::steady_clock::now();
  Round round;
  for (auto& worker : workers) {
    auto [body, done] = worker.get();
    round.bodies.push_back(std::move(body));
    round.firstDone = std::min(round.firstDone, done);
  }
  round.elapsed = std::chrono::steady_clock::now() - started;
  return round;
}

TEST(ParallelTransfersTest, SixteenRequestsRunAtOnceOnKeptAliveConnections) {
  FakeRegistry fake("/v1/slow delay=300 peer-port\n");
  ASSERT_TRUE(fake.running());
  CapturedLog log(logging::Level::Info);
  RegistryClient client(fake.baseUrl(), log.logger());
  constexpr int kAtOnce = static_cast<int>(limits::kMaxRequestsInFlight);
  std::vector<std::set<std::string>> ports;
  std::chrono::steady_clock::time_point firstIdle;
  std::chrono::steady_clock::duration longestIdle{};
  for (int round = 0; round < 2; ++round) {
    if (round == 1) longestIdle = std::chrono::steady_clock::now() - firstIdle;
    Round sent = sendAtOnce(client, "slow", kAtOnce);
    firstIdle = sent.firstDone;
    // One after another they would take 16 × 300 ms = 4.8 s; at once, 300 ms and the overhead
    // (which a loaded machine stretches).
    EXPECT_LT(sent.elapsed, std::chrono::milliseconds(2400)) << "round " << round;
    std::set<std::string> seen;
    for (const Result<std::string>& body : sent.bodies) {
      ASSERT_TRUE(body.ok()) << body.error().text;
      seen.insert(*body);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kAtOnce)) << "round " << round << ": one connection each";
    ports.push_back(std::move(seen));
  }
  // Every transfer of the second round found a kept-alive connection of the first; with a pool of
  // 8 idle handles, 8 would be new. The fake closes a connection left idle for 2 s, so on a machine
  // so loaded that the first round straggled that long the check would test the fake instead.
  if (longestIdle < std::chrono::milliseconds(1800)) {
    EXPECT_EQ(ports[1], ports[0]);
  } else {
    std::cerr << "connection reuse not checked: a connection stood idle for "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longestIdle).count() << " ms\n";
  }
}

TEST(ParallelTransfersTest, ManyThreadsOverTlsShareDnsAndSessionsSafely) {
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
  constexpr int kThreads = 24, kRequests = 12;
  std::latch start(kThreads);
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      start.arrive_and_wait();
      int good = 0;
      for (int i = 0; i < kRequests; ++i) {
        int kind = (t + i) % 3;
        std::string path = kind == 0 ? "/v1/a" : kind == 1 ? "/v1/b" : "/v1/missing";
        Result<http::Response> response = client.send("GET", fake.baseUrl() + path);
        good += response.ok() &&
                (kind == 2 ? response->statusCode == 404
                           : response->statusCode == 200 && response->body == (kind == 0 ? "alpha" : "beta"));
      }
      return good;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), kRequests);
}

TEST(RegistryClientTest, BaseAddressFromTheEnvironment) {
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
