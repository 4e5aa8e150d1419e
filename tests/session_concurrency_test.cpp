// The session through the server binary: requests in flight at once, replies as they finish,
// cancellation, and nothing lost at the end of input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_registry_fixture.h"
#include "tests/jsonrpc_lines.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSlowMs = 1500;

// Three documents: one answered at once, one slowly, one never.
std::string routes() {
  return "/v2/provider-docs/8894603 file=providers/doc_8894603.json\n"
         "/v2/provider-docs/7001 delay=" +
         std::to_string(kSlowMs) +
         " file=providers/doc_7001.json\n"
         "/v2/provider-docs/7002 hang\n";
}

std::string docCall(int id, std::string_view docID) {
  return jsonrpc::toolCall(id, "getProviderDocs", R"({"providerDocID":")" + std::string(docID) + R"("})");
}

using jsonrpc::cancel;
using jsonrpc::ping;

// The reply's id, or -1 when it has none that is a number.
int replyId(const std::string& line) { return static_cast<int>(jsonrpc::numericId(line).value_or(-1)); }

class SessionConcurrency : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.running()); }

  testproc::ProcessOptions serverOptions() const { return jsonrpc::stdioOptions(fake_.baseUrl()); }

  // The reply a session that gets only this request writes.
  std::string serialReply(const std::string& request) {
    testproc::ProcessResult result =
        testproc::runProcess(CORVANE_SERVER_BINARY, serverOptions(), request + "\n");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result.out.empty() ? std::string() : result.out.substr(0, result.out.size() - 1);
  }

  FakeRegistry fake_{routes()};
};

TEST_F(SessionConcurrency, PingIsAnsweredWhileAToolCallWaitsOnTheRegistry) {
  const std::string slowReply = serialReply(docCall(1, "7001"));
  ASSERT_NE(slowReply.find(R"("result":{"content")"), std::string::npos) << slowReply;

  testproc::RunningProcess server(CORVANE_SERVER_BINARY, serverOptions());
  Clock::time_point sent = Clock::now();
  ASSERT_TRUE(server.writeLine(docCall(1, "7001")));
  ASSERT_TRUE(server.writeLine(ping(2)));
  EXPECT_EQ(server.readLine(5s), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(kSlowMs / 2));
  EXPECT_EQ(server.readLine(10s), slowReply);
  EXPECT_EQ(server.wait(10s).exitStatus, 0);
}

TEST_F(SessionConcurrency, CallsSentTogetherFinishInAboutTheTimeOfOne) {
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, serverOptions());
  Clock::time_point sent = Clock::now();
  std::string batch;
  for (int id = 1; id <= 8; ++id) batch += docCall(id, "7001") + "\n";
  ASSERT_TRUE(server.write(batch));
  std::set<int> answered;
  for (int i = 0; i < 8; ++i) {
    std::optional<std::string> reply = server.readLine(10s);
    ASSERT_TRUE(reply) << i;
    EXPECT_NE(reply->find(R"("result":{"content")"), std::string::npos) << *reply;
    answered.insert(replyId(*reply));
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // One at a time would take 8 x 1.5 s.
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(kSlowMs * 3));
  EXPECT_EQ(server.wait(10s).exitStatus, 0);
}

TEST_F(SessionConcurrency, EndOfInputWaitsForTheCallsInFlight) {
  const std::string slowReply = serialReply(docCall(1, "7001"));
  testproc::ProcessResult result = testproc::runProcess(CORVANE_SERVER_BINARY, serverOptions(),
                                                        docCall(1, "7001") + "\n" + ping(2) + "\n");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, std::string(R"({"jsonrpc":"2.0","id":2,"result":{}})") + "\n" + slowReply + "\n");
}

TEST_F(SessionConcurrency, ACancelledCallGetsNoReplyAndTheSessionGoesOn) {
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, serverOptions());
  ASSERT_TRUE(server.writeLine(docCall(1, "7002")));  // never answered by the registry
  ASSERT_TRUE(server.writeLine(docCall(2, "7001")));
  ASSERT_TRUE(server.writeLine(ping(3)));
  EXPECT_EQ(server.readLine(5s), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  ASSERT_TRUE(server.writeLine(cancel(1)));
  ASSERT_TRUE(server.writeLine(cancel(99)));  // unknown: nothing happens
  std::optional<std::string> reply = server.readLine(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(replyId(*reply), 2) << *reply;
  ASSERT_TRUE(server.writeLine(cancel(2)));  // finished already: nothing happens
  ASSERT_TRUE(server.writeLine(ping(4)));
  EXPECT_EQ(server.readLine(5s), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  // The cancelled call's transfer was stopped, so the end of input is not held up by it.
  testproc::ProcessResult end = server.wait(10s);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
  EXPECT_EQ(server.readLine(100ms), std::nullopt);
}

TEST_F(SessionConcurrency, EveryRequestOfABurstIsAnsweredOnceWithItsSerialReply) {
  // One request of each kind, its reply from a session of its own.
  const std::vector<std::string> kinds = {
      ping(0),
      R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})",
      docCall(0, "8894603"),
      docCall(0, "missing"),
      R"({"jsonrpc":"2.0","id":0,"method":"resources/templates/list"})",
      R"({"jsonrpc":"2.0","id":0,"method":"no/such/method"})",
  };
  std::vector<std::string> serial;
  for (const std::string& kind : kinds) serial.push_back(serialReply(kind));

  constexpr int kRequests = 3000;
  auto withId = [](std::string text, int id) {
    size_t at = text.find("\"id\":0");
    return text.replace(at, 6, "\"id\":" + std::to_string(id));
  };
  std::string input;
  for (int id = 1; id <= kRequests; ++id) {
    input += withId(kinds[id % kinds.size()], id) + "\n";
    if (id % 100 == 0) input += std::string(jsonrpc::kInitialized) + "\n";
  }
  testproc::ProcessResult result = testproc::runProcess(CORVANE_SERVER_BINARY, serverOptions(), input, 120s);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  std::vector<std::string> replies = jsonrpc::replyLinesById(result.out);
  ASSERT_EQ(replies.size(), static_cast<size_t>(kRequests));
  for (int id = 1; id <= kRequests; ++id) {
    ASSERT_EQ(replies[id - 1], withId(serial[id % kinds.size()], id)) << "id " << id;
  }
}

TEST_F(SessionConcurrency, LogEntriesReachTheClientOnceItChoosesALevel) {
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, serverOptions());
  auto setLevel = [](int id, std::string_view level) {
    return jsonrpc::request(id, "logging/setLevel", R"({"level":")" + std::string(level) + R"("})");
  };
  // Before any level is chosen a failing call sends nothing but its reply.
  ASSERT_TRUE(server.writeLine(docCall(1, "missing")));
  std::optional<std::string> reply = server.readLine(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(replyId(*reply), 1) << *reply;

  ASSERT_TRUE(server.writeLine(setLevel(2, "error")));
  EXPECT_EQ(server.readLine(5s), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ASSERT_TRUE(server.writeLine(docCall(3, "missing")));
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) lines.push_back(server.readLine(5s).value_or(""));
  const std::string notice =
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"error","logger":"corvane-mcp-server",)"
      R"("data":"Error in Error fetching provider-docs/missing, please make sure providerDocID is valid and the )"
      R"(resolveProviderDocID tool has run prior: Error fetching provider-docs/missing, please make sure )"
      R"(providerDocID is valid and the resolveProviderDocID tool has run prior: error: 404 Not Found"}})";
  EXPECT_THAT(lines, ::testing::Contains(notice));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(R"({"jsonrpc":"2.0","id":3,"error":)")));

  // At "critical" the same failure sends nothing more.
  ASSERT_TRUE(server.writeLine(setLevel(4, "critical")));
  EXPECT_EQ(server.readLine(5s), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  ASSERT_TRUE(server.writeLine(docCall(5, "missing")));
  reply = server.readLine(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(replyId(*reply), 5) << *reply;
  EXPECT_EQ(server.wait(10s).exitStatus, 0);
  EXPECT_EQ(server.readLine(100ms), std::nullopt);
}

// Forty calls hung on the registry fill more than the turns of a session; reading goes on:
// a ping is answered at once, every call can be cancelled, and none of them is answered.
TEST_F(SessionConcurrency, ReadingGoesOnBehindHungCallsAndCancelledOnesGetNoReply) {
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, serverOptions());
  std::string batch;
  for (int id = 1; id <= 40; ++id) batch += docCall(id, "7002") + "\n";
  ASSERT_TRUE(server.write(batch + ping(41) + "\n"));
  Clock::time_point sent = Clock::now();
  EXPECT_EQ(server.readLine(5s), jsonrpc::pong(41));
  EXPECT_LT(Clock::now() - sent, 1s);
  std::string cancels;
  for (int id = 1; id <= 40; ++id) cancels += cancel(id) + "\n";
  ASSERT_TRUE(server.write(cancels + ping(42) + "\n"));
  EXPECT_EQ(server.readLine(5s), jsonrpc::pong(42));
  // The cancelled calls hold nothing up: the end of input ends the process at once.
  sent = Clock::now();
  testproc::ProcessResult end = server.wait(5s);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
  EXPECT_LT(Clock::now() - sent, 3s);
  EXPECT_EQ(server.readLine(100ms), std::nullopt);
}

// At the end of input a call that finishes within the grace is answered; one hung on the
// registry is stopped when the grace runs out, unanswered, and the process exits 0.
TEST_F(SessionConcurrency, EndOfInputGivesCallsAGraceThenStopsThem) {
  const std::string slowReply = serialReply(docCall(2, "7001"));
  Clock::time_point sent = Clock::now();
  testproc::ProcessResult result = testproc::runProcess(
      CORVANE_SERVER_BINARY, serverOptions(), docCall(1, "7002") + "\n" + docCall(2, "7001") + "\n", 30s);
  const auto took = Clock::now() - sent;
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, slowReply + "\n");
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 14s);
}

// Ids come back exactly as they were written, and two ids that differ only past 2^53 stay two:
// cancelling one leaves the other.
TEST_F(SessionConcurrency, IdsAreEchoedAsWrittenAndCancelledByTheirText) {
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, serverOptions());
  auto call = [](std::string_view id) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
           R"(,"method":"tools/call","params":{"name":"getProviderDocs","arguments":{"providerDocID":"7001"}}})";
  };
  ASSERT_TRUE(server.writeLine(call("9007199254740993")));
  ASSERT_TRUE(server.writeLine(call("9007199254740992")));
  ASSERT_TRUE(server.writeLine(R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})"));
  ASSERT_TRUE(server.writeLine(R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})"));
  EXPECT_EQ(server.readLine(5s), R"({"jsonrpc":"2.0","id":12345678901234567890,"result":{}})");
  EXPECT_EQ(server.readLine(5s), R"({"jsonrpc":"2.0","id":7.0,"result":{}})");
  ASSERT_TRUE(server.writeLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9007199254740993}})"));
  std::optional<std::string> reply = server.readLine(10s);
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, ::testing::StartsWith(R"({"jsonrpc":"2.0","id":9007199254740992,"result":)"));
  EXPECT_EQ(server.wait(10s).exitStatus, 0);
  EXPECT_EQ(server.readLine(100ms), std::nullopt);
}

// SIGTERM while a reply of 20 MB is being written: the line is finished whole while the client
// keeps reading it, and given up on when the client takes none of it for a second.
TEST(SessionStop, AReplyBeingWrittenAtAStopIsFinishedWhileItsReaderTakesIt) {
  FakeRegistry fake("/v2/provider-docs/1 generate=20000000\n");
  ASSERT_TRUE(fake.running());
  for (bool keepsReading : {true, false}) {
    testproc::Child server(CORVANE_SERVER_BINARY, jsonrpc::stdioOptions(fake.baseUrl()));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.write(docCall(1, "1") + "\n"));
    const int out = server.fd(1);
    std::string received;
    char chunk[65536];
    pollfd ready{out, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1) << "no reply began";
    received.append(chunk, static_cast<size_t>(std::max<ssize_t>(0, read(out, chunk, 4096))));
    std::this_thread::sleep_for(200ms);  // the pipe fills: the server is inside the line
    server.sendSignal(SIGTERM);
    const Clock::time_point stopped = Clock::now();
    if (keepsReading) {
      while (true) {
        ssize_t n = read(out, chunk, sizeof chunk);
        if (n <= 0) break;
        received.append(chunk, static_cast<size_t>(n));
        std::this_thread::sleep_for(1ms);  // slowly, but always taking some
      }
      EXPECT_GT(received.size(), 19'000'000u);
      EXPECT_EQ(received.back(), '\n') << "a partial line was left";
      EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 1);
    }
    testproc::Ending end = server.wait(10s);
    EXPECT_EQ(end.exitStatus, 0) << (keepsReading ? "reading" : "not reading");
    if (!keepsReading) {
      EXPECT_LT(Clock::now() - stopped, 3s) << "a reader that takes nothing held the stop";
    }
  }
}

// A 2026-07-28 read whose overview documents are fetched side by side, in a session that asked
// for debug logs with logging/setLevel: the read names no log level in its _meta, so nothing of
// what was logged for it reaches the client; a legacy call's entries still do.
TEST(SessionLogForwarding, AModernRequestsEntriesNeverReachTheSessionsForwarding) {
  FakeRegistry fake(
      "/v2/providers/quillon/example?include=provider-versions file=providers/versions_example.json\n"
      "/v2/provider-docs?filter[provider-version]=61001&filter[category]=overview&filter[slug]=index "
      "file=providers/overview_example.json\n"
      "/v2/provider-docs/7001 file=providers/doc_7001.json\n"
      "/v2/provider-docs/7002 file=providers/doc_7002.json\n");
  ASSERT_TRUE(fake.running());
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, jsonrpc::stdioOptions(fake.baseUrl()));
  ASSERT_TRUE(server.writeLine(jsonrpc::initialize()));
  ASSERT_TRUE(server.readLine(5s));
  ASSERT_TRUE(server.writeLine(jsonrpc::request(2, "logging/setLevel", R"({"level":"debug"})")));
  EXPECT_EQ(server.readLine(5s), jsonrpc::resultReply(2, "{}"));
  ASSERT_TRUE(server.writeLine(jsonrpc::request(
      3, "resources/read",
      R"({"uri":"registry://providers/quillon/name/example/version/2.4.1","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})")));
  std::optional<std::string> first = server.readLine(10s);
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ::testing::StartsWith(R"({"jsonrpc":"2.0","id":3,"result":)"));
  // A legacy call afterwards: its entries are forwarded, before its reply.
  ASSERT_TRUE(server.writeLine(docCall(4, "7001")));
  std::optional<std::string> notice = server.readLine(10s);
  ASSERT_TRUE(notice);
  EXPECT_THAT(*notice, ::testing::HasSubstr("Requested URL: " + fake.baseUrl() + "/v2/provider-docs/7001"));
  EXPECT_EQ(server.wait(10s).exitStatus, 0);
}

}  // namespace
