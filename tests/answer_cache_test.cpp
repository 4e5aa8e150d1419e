// The cache of registry answers in memory: what is kept and for how long, its byte bound and
// order, and one registry request for calls that miss the same answer at once.
#include "cache/answer_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "cache/cache_setting.h"
#include "cache/memory_cache.h"
#include "cache/redis_cache.h"
#include "common/limits.h"
#include "tests/captured_log.h"
#include "tests/fake_http_sender.h"
#include "tests/loopback.h"
#include "tests/run_async.h"

namespace {

using cache::Cacheability;
using std::chrono::seconds;

http::Response answer(int status, std::string cacheControl = {}, std::string body = "{}") {
  return http::Response{.statusCode = status,
                        .status = status == 200 ? "200 OK" : "404 Not Found",
                        .body = std::move(body),
                        .cacheControl = std::move(cacheControl)};
}

TEST(AnswerLifetime, KeepsOnlyWhatMayBeKeptAndNoLongerThanAllowed) {
  struct Case {
    const char* name;
    Cacheability cacheability;
    http::Response answer;
    std::optional<seconds> lifetime;
  };
  const seconds day = limits::kImmutableAnswerLifetime;
  const seconds most = limits::kMaxChangingAnswerLifetime;
  const Case cases[] = {
      {"immutable", Cacheability::Immutable, answer(200), day},
      {"immutable, the registry's max-age aside", Cacheability::Immutable, answer(200, "max-age=5"), day},
      {"immutable but no-store", Cacheability::Immutable, answer(200, "public, no-store"), std::nullopt},
      {"immutable but no-cache", Cacheability::Immutable, answer(200, "no-cache"), std::nullopt},
      {"an immutable failure", Cacheability::Immutable, answer(404), std::nullopt},
      {"changing, no header", Cacheability::Changing, answer(200), std::nullopt},
      {"changing with max-age", Cacheability::Changing, answer(200, "public, max-age=60"), seconds(60)},
      {"max-age in capitals, quoted", Cacheability::Changing, answer(200, "MAX-AGE=\"7\""), seconds(7)},
      {"max-age beyond the cap", Cacheability::Changing, answer(200, "max-age=86400"), most},
      {"max-age=0", Cacheability::Changing, answer(200, "max-age=0"), std::nullopt},
      {"max-age unreadable", Cacheability::Changing, answer(200, "max-age=soon"), std::nullopt},
      {"max-age with no-store", Cacheability::Changing, answer(200, "max-age=60, no-store"), std::nullopt},
      {"a changing failure with max-age", Cacheability::Changing, answer(404, "max-age=60"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache::lifetimeOf(c.cacheability, c.answer), c.lifetime);
  }
}

TEST(CacheSetting, ParsesEachFormAndRefusesTheRest) {
  struct Case {
    const char* cache;
    const char* size;
    bool ok;
    cache::CacheSetting::Kind kind = cache::CacheSetting::Kind::Off;
    std::size_t bytes = limits::kDefaultMemoryCacheBytes;
    std::string redis = {};
  };
  using Kind = cache::CacheSetting::Kind;
  const Case cases[] = {
      {"", "", true},
      {"off", "", true},
      {"memory", "", true, Kind::Memory},
      {"memory", "1048576", true, Kind::Memory, 1048576},
      {"memory", "64MiB", true, Kind::Memory, std::size_t{64} << 20},
      {"memory", "2G", true, Kind::Memory, std::size_t{2} << 30},
      {"redis://127.0.0.1:6379", "", true, Kind::Redis, limits::kDefaultMemoryCacheBytes, "127.0.0.1:6379/0"},
      {"redis://cache.internal:7000/3", "", true, Kind::Redis, limits::kDefaultMemoryCacheBytes,
       "cache.internal:7000/3"},
      {"redis://[::1]:6379", "", true, Kind::Redis, limits::kDefaultMemoryCacheBytes, "::1:6379/0"},
      {"Memory", "", false},
      {"on", "", false},
      {"redis://127.0.0.1", "", false},
      {"redis://:6379", "", false},
      {"redis://127.0.0.1:0", "", false},
      {"redis://127.0.0.1:65536", "", false},
      {"redis://127.0.0.1:6379/x", "", false},
      {"redis://user:pw@host:6379", "", false},
      {"memory", "12 MiB", false},
      {"memory", "12MB", false},
      {"memory", "MiB", false},
      {"memory", "-1", false},
      {"memory", "99999999999999999999", false},
      {"memory", "17179869184G", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cache) + " / " + c.size);
    Result<cache::CacheSetting> setting = cache::parseCacheSetting(c.cache, c.size);
    ASSERT_EQ(setting.ok(), c.ok) << (setting ? "" : setting.error().text);
    if (!setting) {
      EXPECT_THAT(setting.error().text,
                  ::testing::StartsWith(*c.size != '\0' && std::string(c.cache) == "memory"
                                            ? "invalid --cache-size \""
                                            : "invalid --cache \""));
      continue;
    }
    EXPECT_EQ(setting->kind, c.kind);
    EXPECT_EQ(setting->memoryBytes, c.bytes);
    if (c.kind == Kind::Redis) {
      EXPECT_EQ(setting->redis.text(), c.redis);
    }
  }
}

TEST(RedisKey, IsTheVersionedPrefixAndTheUrlsSha256) {
  // SHA-256 of "abc" (FIPS 180-2's example).
  EXPECT_EQ(cache::redisKeyOf("abc"), std::string(cache::kRedisKeyPrefix) +
                                          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(cache::redisKeyOf("https://registry.test/v2/provider-docs/1"),
            cache::redisKeyOf("https://registry.test/v2/provider-docs/2"));
}

// Each registry request asked twice through the memory cache: how many reach the registry.
TEST(MemoryCacheRequests, OnlyAnswersThatCannotChangeOrMayBeKeptAreServedAgain) {
  using Ask = std::function<Async<void>(const registry::RegistryApi&, const calls::Call&)>;
  struct Case {
    const char* name;
    Ask ask;
    std::string target;
    FakeHttpSender::Answer answer;
    std::size_t requests;
  };
  const std::string page1 =
      "/v2/provider-docs?filter[provider-version]=77&filter[category]=guides"
      "&filter[language]=cvl&page[number]=1";
  const std::vector<Case> cases = {
      {"a document by its ID",
       [](auto& api, auto& call) -> Async<void> { (void)co_await api.getProviderDoc(call, "42"); },
       "/v2/provider-docs/42",
       {.body = "{}"},
       1},
      {"a provider version's index",
       [](auto& api, auto& call) -> Async<void> {
         (void)co_await api.getProviderVersionDocs(call, "quillon", "aws", "5.31.0");
       },
       "/v1/providers/quillon/aws/5.31.0",
       {.body = "{}"},
       1},
      {"a version's listing, by version ID",
       [](auto& api, auto& call) -> Async<void> {
         (void)co_await api.listProviderDocs(call, "77", "guides");
       },
       page1,
       {.body = "{\"data\":[]}"},
       1},
      {"a module at an exact version",
       [](auto& api, auto& call) -> Async<void> {
         (void)co_await api.getModuleDetails(call, "a/b/c/1.0.0", 0);
       },
       "/v1/modules/a/b/c/1.0.0?offset=0",
       {.body = "{}"},
       1},
      {"a module without its version (the latest)",
       [](auto& api, auto& call) -> Async<void> { (void)co_await api.getModuleDetails(call, "a/b/c", 0); },
       "/v1/modules/a/b/c?offset=0",
       {.body = "{}"},
       2},
      {"a module with an empty version",
       [](auto& api, auto& call) -> Async<void> { (void)co_await api.getModuleDetails(call, "a/b/c/", 0); },
       "/v1/modules/a/b/c/?offset=0",
       {.body = "{}"},
       2},
      {"the latest version",
       [](auto& api, auto& call) -> Async<void> {
         (void)co_await api.getLatestProviderVersion(call, "quillon", "aws");
       },
       "/v1/providers/quillon/aws",
       {.body = "{\"version\":\"1.0.0\"}"},
       2},
      {"the version list",
       [](auto& api, auto& call) -> Async<void> {
         (void)co_await api.getProviderVersionID(call, "quillon", "aws", "1.0.0");
       },
       "/v2/providers/quillon/aws?include=provider-versions",
       {.body = "{}"},
       2},
      {"a module search",
       [](auto& api, auto& call) -> Async<void> { (void)co_await api.searchModules(call, "vpc", 0); },
       "/v1/modules/search?q='vpc'&offset=0",
       {.body = "{}"},
       2},
      {"a tier list",
       [](auto& api, auto& call) -> Async<void> { (void)co_await api.getProviderList(call, "official"); },
       "/v2/providers?filter[tier]=official",
       {.body = "{\"data\":[]}"},
       2},
      {"a document the registry does not have",
       [](auto& api, auto& call) -> Async<void> { (void)co_await api.getProviderDoc(call, "42"); },
       "/v2/provider-docs/42",
       {.status = 404},
       2},
      {"a document whose exchange failed",
       [](auto& api, auto& call) -> Async<void> { (void)co_await api.getProviderDoc(call, "42"); },
       "/v2/provider-docs/42",
       {.dropped = true},
       2},
      {"a document the registry says not to store",
       [](auto& api, auto& call) -> Async<void> { (void)co_await api.getProviderDoc(call, "42"); },
       "/v2/provider-docs/42",
       {.body = "{}", .cacheControl = "no-store"},
       2},
      {"the latest version, which the registry lets be kept a minute",
       [](auto& api, auto& call) -> Async<void> {
         (void)co_await api.getLatestProviderVersion(call, "quillon", "aws");
       },
       "/v1/providers/quillon/aws",
       {.body = "{\"version\":\"1.0.0\"}", .cacheControl = "max-age=60"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    cache::MemoryCache memory(1 << 20, log.logger());
    FakeRegistryApi registry({{c.target, c.answer}}, log.logger(), &memory);
    for (int round = 0; round < 2; ++round) {
      calls::Call call;
      runAsync(c.ask(registry.api, call));
    }
    std::vector<std::string> asked = registry.sender.targets();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), c.target), static_cast<long>(c.requests));
    EXPECT_EQ(memory.counts().hits, 2 - c.requests);
  }
}

TEST(MemoryCacheRequests, HitsAndMissesAreLoggedWithoutThePassword) {
  CapturedLog log;
  cache::MemoryCache memory(1 << 20, log.logger());
  FakeHttpSender sender({{"https://user:secret@registry.test/v2/provider-docs/42", {.body = "{}"}}});
  registry::RegistryApi api("https://user:secret@registry.test", sender, log.logger(), &memory);
  for (int round = 0; round < 2; ++round) {
    calls::Call call;
    (void)runAsync(api.getProviderDoc(call, "42"));
  }
  EXPECT_THAT(log.messages(),
              ::testing::IsSupersetOf({"Cache miss: https://user:***@registry.test/v2/provider-docs/42",
                                       "Cache hit: https://user:***@registry.test/v2/provider-docs/42"}));
  for (const std::string& entry : log.entries())
    EXPECT_THAT(entry, ::testing::Not(::testing::HasSubstr("secret")));
}

// Fetches through `memory` on a loop of its own, counting the fetches.
Result<http::Response> fetchOnce(cache::MemoryCache& memory, const std::string& url, int& fetches,
                                 std::string body = "x") {
  calls::Call call;
  const cache::Fetch fetch = [&]() -> Async<Result<http::Response>> {
    ++fetches;
    co_return answer(200, {}, body);
  };
  return runAsync(memory.fetch(call, url, Cacheability::Immutable, fetch));
}

TEST(MemoryCacheBound, HoldsAtMostItsBytesAndDropsTheLeastRecentlyUsedFirst) {
  CapturedLog log;
  // Each entry counts its key (9 bytes), "200 OK" and its 85-byte body: 100 bytes; ten fit.
  cache::MemoryCache memory(1000, log.logger());
  const std::string body(85, 'b');
  auto url = [](int i) { return fmt::format("https:/{:02}", i); };
  int fetches = 0;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fetchOnce(memory, url(i), fetches, body).ok());
  EXPECT_EQ(memory.heldBytes(), 1000u);
  ASSERT_EQ(fetchOnce(memory, url(0), fetches, body)->body, body);  // a hit: now the most recent
  EXPECT_EQ(fetches, 10);
  for (int i = 10; i < 12; ++i) ASSERT_TRUE(fetchOnce(memory, url(i), fetches, body).ok());
  EXPECT_EQ(memory.heldBytes(), 1000u);
  // 1 and 2 were the least recently used; 0, read again, stayed.
  fetches = 0;
  for (int i : {0, 3, 11}) (void)fetchOnce(memory, url(i), fetches, body);
  EXPECT_EQ(fetches, 0);
  (void)fetchOnce(memory, url(1), fetches, body);
  EXPECT_EQ(fetches, 1);

  // Many distinct documents: the bound holds throughout; one larger than the bound is not kept.
  for (int i = 100; i < 400; ++i) {
    (void)fetchOnce(memory, url(i), fetches, std::string(static_cast<size_t>(i % 7) * 40, 'd'));
    ASSERT_LE(memory.heldBytes(), 1000u);
  }
  fetches = 0;
  (void)fetchOnce(memory, "https:/huge", fetches, std::string(2000, 'h'));
  (void)fetchOnce(memory, "https:/huge", fetches, std::string(2000, 'h'));
  EXPECT_EQ(fetches, 2);
  EXPECT_LE(memory.heldBytes(), 1000u);
}

// A loop on a thread of its own, for calls on several loops at once.
struct LoopThread {
  boost::asio::io_context loop;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{loop.get_executor()};
  std::thread thread{[this] { loop.run(); }};
  ~LoopThread() {
    work.reset();
    thread.join();
  }
};

TEST(MemoryCacheFlights, CallsMissingTheSameAnswerAtOnceMakeOneRequest) {
  CapturedLog log;
  cache::MemoryCache memory(1 << 20, log.logger());
  const std::string url = "https://registry.test/v2/provider-docs/1";
  std::atomic<int> fetches{0};
  std::promise<void> firstStarted;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first fetch waits until the test lets it answer; the others must not fetch at all.
  const cache::Fetch fetch = [&]() -> Async<Result<http::Response>> {
    if (fetches.fetch_add(1) == 0) {
      firstStarted.set_value();
      boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
      while (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        poll.expires_after(std::chrono::milliseconds(5));
        boost::system::error_code ignored;
        co_await poll.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      }
    }
    co_return answer(200, {}, "the document");
  };
  constexpr int kCalls = 4;
  std::vector<std::promise<Result<http::Response>>> results(kCalls);
  std::vector<std::future<Result<http::Response>>> answers;
  for (auto& result : results) answers.push_back(result.get_future());
  std::vector<calls::Call> callsMade(kCalls);
  {
    std::vector<std::unique_ptr<LoopThread>> loops;
    for (int i = 0; i < kCalls; ++i) loops.push_back(std::make_unique<LoopThread>());
    auto start = [&](int i) {
      boost::asio::co_spawn(
          loops[i]->loop,
          [&, i]() -> Async<void> {
            results[i].set_value(co_await memory.fetch(callsMade[i], url, Cacheability::Immutable, fetch));
          },
          boost::asio::detached);
    };
    start(0);
    firstStarted.get_future().wait();
    for (int i = 1; i < kCalls; ++i) start(i);
    // The others wait for the first: none of them answers before it.
    EXPECT_EQ(answers[1].wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    for (auto& a : answers) {
      Result<http::Response> got = a.get();
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->body, "the document");
    }
  }
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(memory.counts().misses, 1u);
  EXPECT_EQ(memory.counts().hits, static_cast<std::uint64_t>(kCalls - 1));
}

// A waiter stops waiting for its own call's stop or deadline, while the first call goes on.
TEST(MemoryCacheFlights, AWaiterHonoursItsOwnStopAndDeadline) {
  enum class Ends { Stopped, Deadline };
  for (Ends ends : {Ends::Stopped, Ends::Deadline}) {
    SCOPED_TRACE(ends == Ends::Stopped ? "stopped" : "deadline");
    CapturedLog log;
    cache::MemoryCache memory(1 << 20, log.logger());
    const std::string url = "https://registry.test/v2/provider-docs/1";
    std::promise<void> firstStarted;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> fetches{0};
    const cache::Fetch slow = [&]() -> Async<Result<http::Response>> {
      fetches.fetch_add(1);
      firstStarted.set_value();
      boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
      while (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        poll.expires_after(std::chrono::milliseconds(5));
        boost::system::error_code ignored;
        co_await poll.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      }
      co_return answer(200, {}, "late");
    };
    calls::Call first;
    calls::Call waiter;
    if (ends == Ends::Deadline) waiter.deadline = calls::Clock::now() + std::chrono::milliseconds(200);
    // What the real sender does for a stopped call or one past its deadline: refuse at once.
    const cache::Fetch refused = [&]() -> Async<Result<http::Response>> {
      const bool stopped = waiter.stopped() || calls::Clock::now() >= waiter.deadline;
      co_return stopped ? Result<http::Response>(makeError("refused")) : Result<http::Response>(answer(200));
    };
    std::promise<Result<http::Response>> waited;
    std::future<Result<http::Response>> waitedAnswer = waited.get_future();
    LoopThread a;
    LoopThread b;
    boost::asio::co_spawn(
        a.loop,
        [&]() -> Async<void> { (void)co_await memory.fetch(first, url, Cacheability::Immutable, slow); },
        boost::asio::detached);
    firstStarted.get_future().wait();
    boost::asio::co_spawn(
        b.loop,
        [&]() -> Async<void> {
          waited.set_value(co_await memory.fetch(waiter, url, Cacheability::Immutable, refused));
        },
        boost::asio::detached);
    if (ends == Ends::Stopped) {
      EXPECT_EQ(waitedAnswer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      waiter.stop(calls::StopReason::Cancelled);
    }
    Result<http::Response> got = waitedAnswer.get();  // while the first call still waits
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(released.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
  }
}

}  // namespace

namespace {

// A Redis that takes connections and never answers, and one where nothing listens: every call is
// answered by the registry, and one warning says so.
TEST(RedisCacheUnavailable, CallsGoToTheRegistryWithOneWarning) {
  LoopbackListener silent(16);
  ASSERT_TRUE(silent.listening());
  int refusedPort = 0;
  {
    LoopbackListener closed(1);
    refusedPort = closed.port();
  }
  for (int port : {silent.port(), refusedPort}) {
    SCOPED_TRACE(port == refusedPort ? "refused" : "silent");
    CapturedLog log;
    cache::RedisCache redis({.host = "127.0.0.1", .port = static_cast<std::uint16_t>(port)}, log.logger());
    int fetches = 0;
    const cache::Fetch fetch = [&]() -> Async<Result<http::Response>> {
      ++fetches;
      co_return answer(200, {}, "from the registry");
    };
    runAsync([&]() -> Async<void> {
      for (int i = 0; i < 5; ++i) {
        calls::Call call;
        Result<http::Response> got = co_await redis.fetch(call, "https://registry.test/v2/provider-docs/1",
                                                          Cacheability::Immutable, fetch);
        EXPECT_EQ(got.ok() ? got->body : got.error().text, "from the registry");
      }
    }());
    EXPECT_EQ(fetches, 5);
    EXPECT_EQ(redis.counts().misses, 5u);
    EXPECT_GE(redis.counts().errors, 5u);  // each call's GET (and a SET tried while connected)
    std::vector<std::string> warnings = log.entries(logging::Level::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::HasSubstr(fmt::format("Redis at 127.0.0.1:{}/0 unavailable", port)));
  }
}

}  // namespace
