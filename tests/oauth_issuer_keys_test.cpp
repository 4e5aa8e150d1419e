/*
 * Checks the issuer key cache, the token checker and the address rules around them against an
 * issuer that lives in memory. The fixture sets metadata and a JWKS on the fake sender, the object
 * under test fetches them through it, and the tests judge both the result and how often each
 * address was asked. A changed answer is seen only when the issuer is asked again, which is how
 * kept keys are told from fetched ones. The tests at the end call plain functions and need no
 * sender.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/limits.h"
#include "oauth/issuer_keys.h"
#include "oauth/resource_metadata.h"
#include "oauth/token_checker.h"
#include "oauth/web_url.h"
#include "tests/oauth_test_keys.h"
#include "tests/run_async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kIssuer[] = "https://issuer.test";
// The fixture serves its metadata here only, so a lookup first meets a 404 at the
// oauth-authorization-server address and then goes on to this one.
constexpr char kOpenId[] = "https://issuer.test/.well-known/openid-configuration";
constexpr char kJwksUrl[] = "https://issuer.test/jwks";

std::string metadata(std::string_view issuer, std::string_view jwks) {
  return std::string("{\"issuer\":\"") + std::string(issuer) + "\",\"jwks_uri\":\"" + std::string(jwks) +
         "\"}";
}

// The issuer's side: answers by URL that a test may change, counts every request, and while held
// keeps its answers back until released. Thread contract: every member from any thread.
class IssuerSender : public http::HttpSender {
 public:
  struct Answer {
    int status = 404;
    std::string body;
    bool unreachable = false;
  };

  void answer(const std::string& url, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[url] = std::move(answer);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Lets later requests through at once and wakes the waiting ones. A timer must not be used from
  // two threads at the same time, so each cancel is posted to the loop its request runs on, and
  // the captured pointer keeps the timer alive until then. send() lists its timer and starts the
  // wait without suspending in between, so on a loop run by one thread the cancel cannot come
  // before the wait.
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    for (auto& timer : waiting_) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    waiting_.clear();
  }
  int requests(const std::string& url) const {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(url);
    return found == counts_.end() ? 0 : found->second;
  }

  // Counts the request on arrival, even while held, but looks up the answer after the wait, so a
  // held request gets whatever answer() set in the meantime.
  Async<Result<http::Response>> send(const calls::Call&, std::string_view, std::string url) override {
    std::shared_ptr<asio::steady_timer> wait;
    {
      std::lock_guard lock(mutex_);
      ++counts_[url];
      if (held_) {
        // Awaiting the executor does not suspend, so the lock is not carried across a suspension.
        // The ten seconds bound the wait of a request that is not released.
        wait = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 10s);
        waiting_.push_back(wait);
      }
    }
    if (wait) {
      // A cancelled timer completes with an error, which would be thrown out of send() if it were
      // not taken into a variable.
      boost::system::error_code ignored;
      co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    std::lock_guard lock(mutex_);
    // The reference points into the map, so the lock stays held until the reply is built from it.
    // Indexing an address without an answer adds the default 404.
    const Answer& answer = answers_[url];
    if (answer.unreachable) co_return makeError("Get \"" + url + "\": Connection refused");
    co_return http::Response{answer.status, answer.status == 200 ? "200 OK" : "404 Not Found", answer.body};
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
  bool held_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
};

class IssuerKeysTest : public ::testing::Test {
 protected:
  IssuerKeysTest() {
    sender_.answer(kOpenId, {200, metadata(kIssuer, kJwksUrl)});
    publish({"a"});
  }
  // The JWKS holds one key per kid.
  void publish(std::vector<std::string> kids) {
    std::string jwks = "{\"keys\":[";
    for (const std::string& kid : kids) {
      // The last character tells whether a comma is due: '[' before the first key, '}' after one.
      // Every kid gets the same key pair, so rotation here changes names only.
      if (jwks.back() != '[') jwks += ",";
      jwks += publicJwk(key_.get(), kid);
    }
    sender_.answer(kJwksUrl, {200, jwks + "]}"});
  }
  Result<std::shared_ptr<const oauth::KeySet>> keysFor(oauth::IssuerKeys& keys, std::string kid) {
    return runAsync(keys.keysFor(std::move(kid)));
  }

  TestKey key_ = makeTestKey(TestKeyType::P256);
  IssuerSender sender_;
  logging::Logger logger_{-1, logging::Level::Panic};
};

TEST_F(IssuerKeysTest, CallersOnSeveralLoopsWaitForOneFetch) {
  oauth::IssuerKeys keys(sender_, kIssuer, logger_);
  sender_.hold();
  constexpr int kLoops = 2, kCallsPerLoop = 5;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::atomic<int> got{0};
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    for (int j = 0; j < kCallsPerLoop; ++j) {
      asio::co_spawn(
          *loops.back(),
          [&]() -> Async<void> {
            Result<std::shared_ptr<const oauth::KeySet>> found = co_await keys.keysFor("a");
            if (found && (*found)->find("a") != nullptr) ++got;
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  // Every call has started by now on a quiet machine; on a loaded one some start after the fetch,
  // and find its keys kept.
  std::this_thread::sleep_for(200ms);
  // Has to come before the joins: run() returns only when the loop's coroutines are done, and they
  // wait for the held answer. The JWKS request that follows is no longer held.
  sender_.release();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(got.load(), kLoops * kCallsPerLoop);
  EXPECT_EQ(sender_.requests(kJwksUrl), 1);
  EXPECT_EQ(sender_.requests(kOpenId), 1);
}

TEST_F(IssuerKeysTest, AnUnknownKidFetchesTheKeysAgainOncePerInterval) {
  oauth::IssuerKeys keys(sender_, kIssuer, logger_);
  ASSERT_TRUE(keysFor(keys, "a"));
  ASSERT_TRUE(keysFor(keys, "a"));
  EXPECT_EQ(sender_.requests(kJwksUrl), 1);

  publish({"b", "a"});  // rotated
  // The kept set has only "a", so this lookup asks the issuer again at once, although the first
  // fetch was just made. It is the next unknown kid that is held back.
  Result<std::shared_ptr<const oauth::KeySet>> rotated = keysFor(keys, "b");
  ASSERT_TRUE(rotated);
  EXPECT_NE((*rotated)->find("b"), nullptr);
  EXPECT_EQ(sender_.requests(kJwksUrl), 2);

  // Within the interval a kid nobody publishes gets the kept keys, without asking the issuer.
  publish({"c", "b", "a"});
  // An absent kid is still a success here: the caller gets the kept set and learns from find()
  // that the key is not in it.
  Result<std::shared_ptr<const oauth::KeySet>> kept = keysFor(keys, "c");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->find("c"), nullptr);
  EXPECT_EQ(sender_.requests(kJwksUrl), 2);
}

// A refused connection at the first address fails the lookup, although the OpenID address would
// answer; the 404 set further down leads on to it. The second failure comes without a request, so
// the count stays at 1.
TEST_F(IssuerKeysTest, AnIssuerThatIsDownFailsQuicklyAndIsAskedAgainAfterTheRetryDelay) {
  oauth::IssuerKeys keys(sender_, kIssuer, logger_);
  sender_.answer("https://issuer.test/.well-known/oauth-authorization-server", {.unreachable = true});
  Result<std::shared_ptr<const oauth::KeySet>> down = keysFor(keys, "a");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().text.find("Connection refused"), std::string::npos) << down.error().text;
  ASSERT_FALSE(keysFor(keys, "a"));
  EXPECT_EQ(sender_.requests("https://issuer.test/.well-known/oauth-authorization-server"), 1);

  sender_.answer("https://issuer.test/.well-known/oauth-authorization-server", {404});
  std::this_thread::sleep_for(limits::kIssuerRetryDelay + 100ms);
  Result<std::shared_ptr<const oauth::KeySet>> up = keysFor(keys, "a");
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(sender_.requests(kJwksUrl), 1);
}

TEST_F(IssuerKeysTest, MetadataMustNameTheIssuerAndASafeJwksUri) {
  // The issuer is compared exactly, so a trailing slash alone makes it another one. `error` may
  // stand anywhere in the message.
  struct Case {
    std::string body;
    std::string error;  // empty: the keys are fetched
  } cases[] = {
      {metadata(kIssuer, kJwksUrl), ""},
      {metadata("https://issuer.test/", kJwksUrl), "names another issuer"},
      {metadata("https://evil.test", kJwksUrl), "names another issuer"},
      {metadata(kIssuer, "http://issuer.test/jwks"), "must use https"},
      {"{\"issuer\":\"https://issuer.test\"}", "has no jwks_uri"},
      {"not json", "metadata at"},
  };
  for (const Case& c : cases) {
    // Each case gets its own sender and key cache, or keys and failures kept from the case before
    // would decide this one.
    IssuerSender sender;
    sender.answer("https://issuer.test/.well-known/oauth-authorization-server", {200, c.body});
    sender.answer(kJwksUrl, {200, "{\"keys\":[" + publicJwk(key_.get(), "a") + "]}"});
    oauth::IssuerKeys keys(sender, kIssuer, logger_);
    Result<std::shared_ptr<const oauth::KeySet>> found = keysFor(keys, "a");
    if (c.error.empty()) {
      EXPECT_TRUE(found) << c.body << ": " << found.error().text;
      EXPECT_EQ(sender.requests(kOpenId), 0);  // RFC 8414 metadata first, when there is some
    } else {
      ASSERT_FALSE(found) << c.body;
      EXPECT_NE(found.error().text.find(c.error), std::string::npos) << found.error().text;
    }
  }
}

TEST_F(IssuerKeysTest, ARememberedTokenIsStillRefusedOnceItExpires) {
  oauth::TokenChecker checker(sender_, {kIssuer, "https://mcp.test/mcp", ""}, logger_);
  // Valid for about one more second, counting the leeway.
  const long now = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The checker allows the leeway on top of `exp`, so it is taken off here. With now = 1000 and,
  // say, a leeway of 60, exp is 941 and the token runs out at about 1001.
  const std::string claims = std::string("{\"iss\":\"") + kIssuer +
                             "\",\"aud\":\"https://mcp.test/mcp\",\"exp\":" +
                             std::to_string(now + 1 - limits::kTokenClockLeeway.count()) + "}";
  const std::string token = signToken(key_.get(), "ES256", tokenHeader("ES256", "a"), claims);
  EXPECT_EQ(runAsync(checker.check(token)).access, oauth::Access::Granted);
  EXPECT_EQ(runAsync(checker.check(token)).access, oauth::Access::Granted);
  // `now` was cut to whole seconds. After 2.1 s the clock shows at least now + 2, which is past
  // now + 1 whichever way the checker treats the exact boundary.
  std::this_thread::sleep_for(2100ms);
  oauth::TokenVerdict later = runAsync(checker.check(token));
  EXPECT_EQ(later.access, oauth::Access::InvalidToken);
  EXPECT_EQ(later.reason, oauth::tokenFaultText(oauth::TokenFault::Expired));
  // A remembered token's bytes changed are no remembered token.
  std::string changed = signToken(key_.get(), "ES256", tokenHeader("ES256", "a"), claims);
  // The 64 bytes of an ES256 signature take 86 base64url characters, so the tenth from the end
  // lies inside it. In the very last character only two of the six bits carry data.
  char& inSignature = changed[changed.size() - 10];
  inSignature = inSignature == 'A' ? 'B' : 'A';
  EXPECT_EQ(runAsync(checker.check(changed)).access, oauth::Access::InvalidToken);
  EXPECT_EQ(sender_.requests(kJwksUrl), 1);
}

TEST_F(IssuerKeysTest, ChecksOnSeveralLoopsShareTheKeysAndTheRememberedTokens) {
  oauth::TokenChecker checker(sender_, {kIssuer, "https://mcp.test/mcp", "read"}, logger_);
  const long exp = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      300);
  auto tokenWith = [&](std::string_view scope) {
    return signToken(key_.get(), "ES256", tokenHeader("ES256", "a"),
                     std::string("{\"iss\":\"") + kIssuer + "\",\"aud\":\"https://mcp.test/mcp\",\"exp\":" +
                         std::to_string(exp) + ",\"scope\":\"" + std::string(scope) + "\"}");
  };
  const std::string granted = tokenWith("read"), lacking = tokenWith("write");
  constexpr int kLoops = 3, kChecksPerLoop = 20;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::atomic<int> right{0};
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    for (int j = 0; j < kChecksPerLoop; ++j) {
      // True for j = 0, 4, 8, 12 and 16, so 5 of the 20 checks on each loop use the token without
      // the needed scope.
      const bool lacks = j % 4 == 0;
      // `lacks` is copied because the coroutine first runs after this iteration has ended. The
      // rest is captured by reference and outlives the joins below.
      asio::co_spawn(
          *loops.back(),
          [&, lacks]() -> Async<void> {
            oauth::TokenVerdict verdict = co_await checker.check(lacks ? lacking : granted);
            if (verdict.access == (lacks ? oauth::Access::InsufficientScope : oauth::Access::Granted))
              ++right;
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right.load(), kLoops * kChecksPerLoop);
  EXPECT_EQ(sender_.requests(kJwksUrl), 1);
}

// The lists are compared in order. An issuer's path goes after the well-known part in the first
// two addresses and before it in a third; without a path, or with only a slash, there are two
// addresses.
TEST(IssuerDiscovery, MetadataAddressesFollowTheIssuersPath) {
  struct Case {
    std::string issuer;
    std::vector<std::string> urls;
  } cases[] = {
      {"https://as.test",
       {"https://as.test/.well-known/oauth-authorization-server",
        "https://as.test/.well-known/openid-configuration"}},
      {"https://as.test/",
       {"https://as.test/.well-known/oauth-authorization-server",
        "https://as.test/.well-known/openid-configuration"}},
      {"http://127.0.0.1:9000/realms/t1",
       {"http://127.0.0.1:9000/.well-known/oauth-authorization-server/realms/t1",
        "http://127.0.0.1:9000/.well-known/openid-configuration/realms/t1",
        "http://127.0.0.1:9000/realms/t1/.well-known/openid-configuration"}},
  };
  for (const Case& c : cases) EXPECT_EQ(oauth::discoveryUrls(c.issuer), c.urls) << c.issuer;
}

TEST(IssuerDiscovery, PlainHttpOnlyOnLoopback) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://as.example", true},
      {"http://127.0.0.1:4000", true},
      {"http://127.9.8.7/x", true},
      {"http://localhost:3000/t", true},
      {"http://[::1]:8080", true},
      {"http://as.example", false},
      {"http://128.0.0.1", false},
      {"http://localhost.evil.test", false},
      {"http://127.0.0.1.evil.test", false},
      {"ftp://as.example", false},
      {"https://as.example?x=1", false},
      {"https://user@as.example", false},
      {"as.example", false},
      {"https://", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oauth::requireHttpsOffLoopback(c.url, "issuer").ok(), c.allowed) << c.url;
  }
}

TEST(ProtectedResourceMetadata, DocumentAndWhereItIsServed) {
  EXPECT_EQ(
      oauth::metadataDocument({"https://mcp.example.com/mcp", "https://as.example.com", "corvane:read"}),
      R"({"resource":"https://mcp.example.com/mcp","authorization_servers":["https://as.example.com"],)"
      R"("bearer_methods_supported":["header"],"scopes_supported":["corvane:read"]})");
  EXPECT_EQ(oauth::metadataDocument({"https://mcp.example.com/mcp", "https://as.example.com", ""}),
            R"({"resource":"https://mcp.example.com/mcp","authorization_servers":["https://as.example.com"],)"
            R"("bearer_methods_supported":["header"]})");

  // A resource with a path has two metadata paths, its own first and then the bare one; without a
  // path, or with only a slash, just the bare one. The URL is the resource's scheme, host and port
  // followed by the first path.
  struct Case {
    std::string resource;
    std::vector<std::string> paths;
    std::string url;
  } cases[] = {
      {"https://mcp.example.com/mcp",
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"},
       "https://mcp.example.com/.well-known/oauth-protected-resource/mcp"},
      {"https://gw.example.com:8443/teams/a/mcp",
       {"/.well-known/oauth-protected-resource/teams/a/mcp", "/.well-known/oauth-protected-resource"},
       "https://gw.example.com:8443/.well-known/oauth-protected-resource/teams/a/mcp"},
      {"https://mcp.example.com",
       {"/.well-known/oauth-protected-resource"},
       "https://mcp.example.com/.well-known/oauth-protected-resource"},
      {"http://127.0.0.1:8080/",
       {"/.well-known/oauth-protected-resource"},
       "http://127.0.0.1:8080/.well-known/oauth-protected-resource"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oauth::metadataPaths(c.resource), c.paths) << c.resource;
    EXPECT_EQ(oauth::metadataUrl(c.resource), c.url) << c.resource;
  }
}

}  // namespace
