// The server binary with --cache: replies byte for byte those of an uncached run, the registry
// asked once for what cannot change, Redis shared by two servers, and Redis going away mid-run.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/fake_registry_fixture.h"
#include "tests/http_test_client.h"
#include "tests/jsonrpc_lines.h"
#include "tests/redis_server.h"

namespace {

using namespace std::chrono_literals;
using jsonrpc::resourceRead;
using jsonrpc::toolCall;

// Runs the server binary as a child process against fake registries that record each request
// target, then judges the cache by two things: the reply bytes and how often each target was
// asked. The stdio tests start a server with startServer, exchange batches of JSON-RPC lines
// through converse, and turn the recorded targets into counts with countTargets. Expected replies
// mostly come from a second server run with the cache off, so no reply text is stored here. The
// last test does the same over http with many connections at once.
constexpr char kInteropFixtures[] = CORVANE_TESTDATA_DIR "/interop";

// A file that is missing or empty gives an empty string even when `extra` is set: inserting an
// empty stream buffer sets failbit on `routes`, and the insertion after it is then skipped.
std::string interopRoutes(std::string_view extra = {}) {
  std::ifstream file(std::string(kInteropFixtures) + "/routes.txt");
  std::stringstream routes;
  routes << file.rdbuf() << extra;
  return routes.str();
}

// Also used by the tests that write their own route lines, whose file= names carry no directory.
FakeRegistry::Options interopOptions() {
  FakeRegistry::Options options;
  options.fixturesDir = kInteropFixtures;
  return options;
}

// One of each: every tool and resource over the interop fixtures, a failing call, and a call of
// the 2026-07-28 revision. The ids start after `first`.
std::vector<std::string> everyKindOfCall(int first) {
  // Spliced into the params object of the last request. It is passed as an argument to
  // fmt::format, so its braces stay single, while those of the format string itself have to be
  // doubled.
  const std::string modernMeta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  // Eleven requests: `first` = 0 gives the ids 1 to 11 and `first` = 100 gives 101 to 111. Rounds
  // sent to one server need values of `first` at least 11 apart, or two replies would share an id.
  std::vector<std::string> lines = {
      toolCall(
          first + 1, "resolveProviderDocID",
          R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"s3_bucket","providerVersion":"5.31.0"})"),
      toolCall(
          first + 2, "resolveProviderDocID",
          R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"s3_bucket","providerVersion":"latest"})"),
      toolCall(
          first + 3, "resolveProviderDocID",
          R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"aws","providerDataType":"guides","providerVersion":"5.31.0"})"),
      toolCall(
          first + 4, "resolveProviderDocID",
          R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"aws","providerDataType":"overview","providerVersion":"5.31.0"})"),
      toolCall(first + 5, "getProviderDocs", R"({"providerDocID":"8894603"})"),
      toolCall(first + 6, "getProviderDocs", R"({"providerDocID":"1"})"),
      toolCall(first + 7, "searchModules", R"({"moduleQuery":"aws vpc"})"),
      toolCall(first + 8, "moduleDetails", R"({"moduleID":"quillon/vpc/aws/5.1.0"})"),
      resourceRead(first + 9, "registry://providers/quillon/name/aws/version/5.31.0"),
      resourceRead(first + 10, "registry://providersproviders/official"),
      fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"getProviderDocs","arguments":{{"providerDocID":"8894603"}},{}}}}})",
          first + 11, modernMeta),
  };
  return lines;
}

// Starts the server against `fake` with `cacheSetting` (its log at debug level into `logFile`
// when given).
std::unique_ptr<testproc::RunningProcess> startServer(const FakeRegistry& fake,
                                                      const std::string& cacheSetting) {
  testproc::ProcessOptions options = jsonrpc::stdioOptions(fake.baseUrl());
  // Assigned, not appended: this replaces whatever arguments the options held before.
  options.args = {"stdio", "--cache", cacheSetting};
  return std::make_unique<testproc::RunningProcess>(CORVANE_SERVER_BINARY, options);
}

// Sends `requests` and reads as many replies, sorted by id; fewer when they do not come in time.
std::vector<std::string> converse(testproc::RunningProcess& server,
                                  const std::vector<std::string>& requests) {
  // The batch goes out in one write before any reply is read, so the replies are put in order by
  // id and not by arrival. That makes two runs comparable with a plain ==.
  std::string input;
  for (const std::string& line : requests) input += line + "\n";
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(server.write(input));
  std::string replies;
  for (size_t i = 0; i < requests.size(); ++i) {
    // The limit is for each line. The first missing line ends the loop, so a server that went
    // silent costs one timeout and not one for every request; callers check the size of the result
    // to notice it.
    std::optional<std::string> line = server.readLine(60s);
    if (!line) break;
    replies += *line + "\n";
  }
  return jsonrpc::replyLinesById(replies);
}

// Two rounds of every kind of call in one server, the second after the first was answered.
std::vector<std::string> twoRounds(const FakeRegistry& fake, const std::string& cacheSetting) {
  // One process serves both rounds, so whatever the first round left in its cache is there for the
  // second.
  std::unique_ptr<testproc::RunningProcess> server = startServer(fake, cacheSetting);
  std::vector<std::string> replies = converse(*server, everyKindOfCall(0));
  std::vector<std::string> again = converse(*server, everyKindOfCall(100));
  replies.insert(replies.end(), again.begin(), again.end());
  testproc::ProcessResult ended = server->wait(30s);
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  return replies;
}

// Callers read the map with operator[], which gives 0 for a target that was never asked. The
// targets a, b, a give a = 2 and b = 1.
std::map<std::string, int> countTargets(const std::vector<std::string>& targets) {
  std::map<std::string, int> counts;
  for (const std::string& target : targets) ++counts[target];
  return counts;
}

TEST(CacheEndToEnd, MemoryRepliesAreTheBytesOfAnUncachedRunAndOnlyWhatCannotChangeIsAskedOnce) {
  // Each run has a registry of its own, so the requests of one never show up in the counts of the
  // other.
  FakeRegistry uncachedRegistry(interopRoutes(), interopOptions());
  FakeRegistry cachedRegistry(interopRoutes(), interopOptions());
  ASSERT_TRUE(uncachedRegistry.running() && cachedRegistry.running());
  const std::vector<std::string> uncached = twoRounds(uncachedRegistry, "off");
  const std::vector<std::string> cached = twoRounds(cachedRegistry, "memory");
  // Without this check, two runs that both lost the same replies would still compare equal. Two
  // rounds of eleven calls make 22.
  ASSERT_EQ(uncached.size(), 2 * everyKindOfCall(0).size());
  EXPECT_EQ(cached, uncached);

  std::map<std::string, int> off = countTargets(uncachedRegistry.requestTargets());
  std::map<std::string, int> memory = countTargets(cachedRegistry.requestTargets());
  // What cannot change is asked once; what may change, and what failed, as often as without a cache.
  for (const char* once :
       {"/v1/providers/quillon/aws/5.31.0", "/v2/provider-docs/8894603",
        "/v1/modules/quillon/vpc/aws/5.1.0?offset=0",
        "/v2/provider-docs?filter[provider-version]=41001&filter[category]=overview&filter[slug]=index",
        "/v2/"
        "provider-docs?filter[provider-version]=41001&filter[category]=guides&filter[language]=cvl&page["
        "number]=1"}) {
    // The uncached count is a lower bound because calls within a round share targets: document
    // 8894603 is wanted by two calls of each round. It shows that the target really is asked again
    // when nothing is kept, so the single request below is the cache's doing.
    EXPECT_GE(off[once], 2) << once;
    EXPECT_EQ(memory[once], 1) << once;
  }
  for (const char* asked :
       {"/v1/providers/quillon/aws", "/v2/providers/quillon/aws?include=provider-versions",
        "/v1/modules/search?q='aws%20vpc'&offset=0", "/v2/providers?filter[tier]=official",
        "/v2/provider-docs/1"}) {
    // Rules out a match of 0 with 0 in the next check, which a misspelt target would give.
    EXPECT_GE(off[asked], 2) << asked;
    EXPECT_EQ(memory[asked], off[asked]) << asked;
  }
}

TEST(CacheEndToEnd, NoStoreIsNeverKeptAndMaxAgeIsKeptThatLong) {
  // The latest version may be kept three seconds; the document never.
  FakeRegistry fake(
      "/v1/providers/quillon/aws cache-control=max-age=3 file=provider-quillon-aws-latest.json\n"
      "/v1/providers/quillon/aws/5.31.0 file=provider-quillon-aws-5.31.0-docs.json\n"
      "/v2/provider-docs/8894603 cache-control=no-store file=doc-8894603.json\n",
      interopOptions());
  ASSERT_TRUE(fake.running());
  std::unique_ptr<testproc::RunningProcess> server = startServer(fake, "memory");
  // The first call names no providerVersion, so it needs the latest version before the documents
  // of 5.31.0. Each batch takes two ids, hence the steps 1, 3, 5.
  auto calls = [](int id) {
    return std::vector<std::string>{
        toolCall(id, "resolveProviderDocID",
                 R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"s3_bucket"})"),
        toolCall(id + 1, "getProviderDocs", R"({"providerDocID":"8894603"})")};
  };
  // Read before the first request is sent, so an entry kept by the first round is always younger
  // than the time measured from here.
  const auto firstAsked = std::chrono::steady_clock::now();
  std::vector<std::string> first = converse(*server, calls(1));
  std::vector<std::string> second = converse(*server, calls(3));
  // The limits of 2.5 and 3.5 seconds leave half a second on either side of the three-second age.
  // Past 2.5 seconds the second round may or may not have found the entry expired, so the exact
  // count is not checked.
  const bool withinMaxAge = std::chrono::steady_clock::now() - firstAsked < 2500ms;
  std::this_thread::sleep_until(firstAsked + 3500ms);
  std::vector<std::string> third = converse(*server, calls(5));
  // Three rounds of two replies each; a lost reply would make the counts below meaningless.
  ASSERT_EQ(first.size() + second.size() + third.size(), 6u);
  (void)server->wait(30s);

  std::map<std::string, int> asked = countTargets(fake.requestTargets());
  // Once in each of the three rounds.
  EXPECT_EQ(asked["/v2/provider-docs/8894603"], 3);
  // This route sets no cache-control, yet one request serves all three rounds, as its version is
  // fixed.
  EXPECT_EQ(asked["/v1/providers/quillon/aws/5.31.0"], 1);
  // Asked again once the three seconds passed (on a machine slow enough to take them between the
  // first two rounds, the second asks as well).
  if (withinMaxAge) {
    EXPECT_EQ(asked["/v1/providers/quillon/aws"], 2);
  }
  // Holds at any speed: the first round asks, and the third starts past the three seconds.
  EXPECT_GE(asked["/v1/providers/quillon/aws"], 2);
}

// The Cache-Control of a redirect on the way is not the answer's: only the final answer's counts.
TEST(CacheEndToEnd, ARedirectsCacheControlDoesNotKeepTheAnswer) {
  // The 60 seconds outlast both calls by far, so if the redirect's header were applied to the
  // answer, the second call would not reach the registry and the counts would stay at 1.
  FakeRegistry fake(
      "/v1/providers/quillon/aws redirect=/v1/moved/aws cache-control=max-age=60\n"
      "/v1/moved/aws file=provider-quillon-aws-latest.json\n"
      "/v1/providers/quillon/aws/5.31.0 file=provider-quillon-aws-5.31.0-docs.json\n",
      interopOptions());
  ASSERT_TRUE(fake.running());
  std::unique_ptr<testproc::RunningProcess> server = startServer(fake, "memory");
  // One call at a time, so the second starts after the first has been answered and could find a
  // kept entry.
  for (int id = 1; id <= 2; ++id) {
    std::vector<std::string> replies = converse(
        *server,
        {toolCall(id, "resolveProviderDocID",
                  R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"s3_bucket"})")});
    ASSERT_EQ(replies.size(), 1u);
    // Shows that the redirect was followed to the document behind it, and not merely requested.
    EXPECT_THAT(replies[0], ::testing::HasSubstr("providerDocID: 8894603"));
  }
  (void)server->wait(30s);
  std::map<std::string, int> asked = countTargets(fake.requestTargets());
  // Both hops are walked on each call: neither the redirect nor its target is kept.
  EXPECT_EQ(asked["/v1/providers/quillon/aws"], 2);
  EXPECT_EQ(asked["/v1/moved/aws"], 2);
}

TEST(CacheEndToEnd, ASecondServerIsServedFromWhatTheFirstKeptInRedis) {
  FakeRegistry uncachedRegistry(interopRoutes(), interopOptions());
  ASSERT_TRUE(uncachedRegistry.running());
  // Only answers that cannot change: each is asked once, by the first server.
  const std::vector<std::string> requests = {
      toolCall(
          1, "resolveProviderDocID",
          R"({"providerName":"aws","providerNamespace":"quillon","serviceSlug":"s3_bucket","providerVersion":"5.31.0"})"),
      toolCall(2, "getProviderDocs", R"({"providerDocID":"8894603"})"),
      toolCall(3, "moduleDetails", R"({"moduleID":"quillon/vpc/aws/5.1.0"})")};
  // The reference has its own registry, so its requests stay out of the exact list checked at the
  // end.
  std::unique_ptr<testproc::RunningProcess> reference = startServer(uncachedRegistry, "off");
  const std::vector<std::string> expected = converse(*reference, requests);
  ASSERT_EQ(expected.size(), requests.size());
  // A loaded machine may hold a Redis command past its 50 ms: that attempt warns and asks the
  // registry, as it should, and proves nothing about sharing; a few attempts get one that does.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A new Redis and a new registry for each attempt, so entries and requests of an abandoned
    // attempt cannot leak into the next.
    RedisServer redis;
    FakeRegistry fake(interopRoutes(), interopOptions());
    ASSERT_TRUE(redis.running() && fake.running());
    bool warned = false;
    // The first server has ended before the second starts, so the second can only get answers from
    // Redis or the registry. The reply check applies even to an attempt that is given up later: a
    // slow Redis may cost requests but must not change a byte.
    for (int server = 0; server < 2; ++server) {
      SCOPED_TRACE(server == 0 ? "first server" : "second server");
      std::unique_ptr<testproc::RunningProcess> replica = startServer(fake, redis.url());
      EXPECT_EQ(converse(*replica, requests), expected);
      testproc::ProcessResult ended = replica->wait(30s);
      EXPECT_EQ(ended.exitStatus, 0);
      warned = warned || ended.err.find("level=warning") != std::string::npos;
    }
    if (warned) continue;
    // Six calls over two servers, but three requests, each target exactly once. The order is left
    // open because the calls are sent as one batch.
    EXPECT_THAT(fake.requestTargets(), ::testing::UnorderedElementsAre(
                                           "/v1/providers/quillon/aws/5.31.0", "/v2/provider-docs/8894603",
                                           "/v1/modules/quillon/vpc/aws/5.1.0?offset=0"));
    return;
  }
  // Reached only when all three attempts were given up, so a test that proved nothing does not
  // pass.
  ADD_FAILURE() << "every attempt warned that Redis was unavailable";
}

TEST(CacheEndToEnd, RedisGoneMidRunSendsCallsToTheRegistryWithOneWarning) {
  auto redis = std::make_unique<RedisServer>();
  ASSERT_TRUE(redis->running());
  FakeRegistry fake(interopRoutes(), interopOptions());
  ASSERT_TRUE(fake.running());
  std::unique_ptr<testproc::RunningProcess> server = startServer(fake, redis->url());
  auto call = [](int id, std::string_view docID) {
    return toolCall(id, "getProviderDocs", fmt::format(R"({{"providerDocID":"{}"}})", docID));
  };
  // Fills the cache while Redis is still there and gives the result that later replies are
  // compared with.
  const std::vector<std::string> before = converse(*server, {call(1, "8894603")});
  ASSERT_EQ(before.size(), 1u);
  // Stopped but not destroyed, because its port is still needed for the check of the warning.
  redis->stop();
  // Kept before Redis went, new ones, and a document the registry does not have: all answered.
  std::vector<std::string> after;
  // Even ids ask for the document already kept and odd ids for the one the registry lacks, so
  // after[0], after[2] and after[4] belong to 8894603. Each call waits for its reply before the
  // next is sent.
  for (int id = 2; id < 8; ++id) {
    std::vector<std::string> replies = converse(*server, {call(id, id % 2 == 0 ? "8894603" : "9000001")});
    after.insert(after.end(), replies.begin(), replies.end());
  }
  testproc::ProcessResult ended = server->wait(30s);
  ASSERT_EQ(after.size(), 6u) << ended.err;
  // Cuts off everything before the result, as the ids differ from call to call. A reply with no
  // result after another member would make substr throw, since find then returns npos.
  const std::string firstText = before[0].substr(before[0].find(",\"result\""));
  for (size_t i = 0; i < after.size(); i += 2)
    EXPECT_EQ(after[i].substr(after[i].find(",\"result\"")), firstText);
  // The missing document is also answered with a result and not with a JSON-RPC error.
  for (const std::string& reply : after) EXPECT_THAT(reply, ::testing::HasSubstr("\"result\""));
  std::map<std::string, int> asked = countTargets(fake.requestTargets());
  EXPECT_EQ(asked["/v2/provider-docs/8894603"], 4);  // the first call's, then each one after Redis went
  // Ids 3, 5 and 7: a failed lookup is asked again each time.
  EXPECT_EQ(asked["/v2/provider-docs/9000001"], 3);
  std::vector<std::string> warnings;
  for (const std::string& line : jsonrpc::completeLines(ended.err)) {
    if (line.find("level=warning") != std::string::npos) warnings.push_back(line);
  }
  // Six calls were made with Redis gone, so a warning for each call would show up here as more
  // than one line.
  ASSERT_EQ(warnings.size(), 1u) << ended.err;
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("Redis at 127.0.0.1:" + std::to_string(redis->port())));
}

}  // namespace

namespace {

TEST(CacheEndToEnd, AnInvalidSettingEndsTheStartWithOneFatalLine) {
  struct Case {
    std::vector<std::string> args;
    std::string environment;  // CORVANE_CACHE, "" for unset
    std::string error;
  };
  // The second case sets the value through the environment, and the message still names it
  // --cache. The fourth has a port above 65535, the highest there is, and shows that the http
  // command checks the setting too.
  const Case cases[] = {
      {{"stdio", "--cache", "bogus"}, "", "invalid --cache \"bogus\""},
      {{"stdio"}, "redis://127.0.0.1", "invalid --cache \"redis://127.0.0.1\""},
      {{"stdio", "--cache", "memory", "--cache-size", "12x"}, "", "invalid --cache-size \"12x\""},
      {{"http", "--listen", "127.0.0.1:0", "--cache", "redis://127.0.0.1:99999"},
       "",
       "invalid --cache \"redis://127.0.0.1:99999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    testproc::ProcessOptions options = jsonrpc::stdioOptions();
    options.args = c.args;
    // Removed explicitly, so that a value set where the tests run cannot reach the server.
    if (c.environment.empty()) {
      options.unsetEnv.push_back("CORVANE_CACHE");
    } else {
      options.setEnv.emplace_back("CORVANE_CACHE", c.environment);
    }
    // The time limit matters for the http case, which would go on listening if the setting were
    // accepted.
    testproc::ProcessResult result = testproc::runProcess(CORVANE_SERVER_BINARY, options, "", 30s);
    EXPECT_EQ(result.exitStatus, 1);
    // In stdio mode standard output carries the protocol, so the error may appear on standard
    // error only.
    EXPECT_EQ(result.out, "");
    std::vector<std::string> lines = jsonrpc::completeLines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_THAT(lines[0], ::testing::HasSubstr(c.error));
  }
}

}  // namespace

namespace {

// Over http, calls on several event loops at once for one slow document: one registry request,
// and every reply the bytes an uncached server sends.
TEST(CacheEndToEnd, HttpCallsOnSeveralLoopsMissingOneDocumentMakeOneRequest) {
  // The delay holds the first registry request open while the other calls arrive. Without it,
  // later calls could find a finished entry, and the test would pass without any calls missing at
  // the same time.
  const std::string routes = "/v2/provider-docs/8894603 delay=300 file=doc-8894603.json\n";
  FakeRegistry fake(routes, interopOptions());
  FakeRegistry uncachedRegistry(routes, interopOptions());
  ASSERT_TRUE(fake.running() && uncachedRegistry.running());
  // All clients send the same id, so their replies can be compared with the reference byte for
  // byte.
  const std::string body = toolCall(1, "getProviderDocs", R"({"providerDocID":"8894603"})");

  httptest::ServerProcess uncached(uncachedRegistry.baseUrl());
  httptest::Connection reference(uncached.port());
  std::optional<httptest::Reply> expected = reference.exchange(httptest::post(body));
  ASSERT_TRUE(expected && expected->status == 200);

  httptest::ServerProcess server(fake.baseUrl(), {"--cache", "memory"});
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<httptest::Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<httptest::Connection>(server.port()));
    // Every connection is open before anything is sent, so the time to connect does not spread the
    // calls out.
    ASSERT_TRUE(clients.back()->connected());
  }
  // All requests are sent before any reply is read; reading in this loop would turn them into one
  // call after another.
  for (auto& client : clients) ASSERT_TRUE(client->send(httptest::post(body)));
  for (auto& client : clients) {
    std::optional<httptest::Reply> reply = client->read(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, expected->body);
  }
  // An exact list: sixteen calls, one entry.
  EXPECT_THAT(fake.requestTargets(), ::testing::ElementsAre("/v2/provider-docs/8894603"));
}

}  // namespace
