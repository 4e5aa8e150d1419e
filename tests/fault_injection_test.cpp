// Faults end to end through the server binary: a registry that fails in the ways the fake can fail
// (and one that never takes the connection), and a client that sends huge, broken or deeply nested
// lines or stops reading its replies. Nothing may crash, hang past the time limits or answer a
// failure as a success, and the session goes on after every failed call.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_registry_fixture.h"
#include "httpclient/http_client.h"
#include "json/document.h"
#include "json/writer.h"
#include "process_util.h"
#include "tests/http_test_client.h"
#include "tests/jsonrpc_lines.h"
#include "tests/loopback.h"
#include "tests/run_async.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using jsonrpc::ping;
using jsonrpc::pong;
using jsonrpc::stdioOptions;
using jsonrpc::toolCall;

using namespace std::chrono_literals;

// Longer than the server's whole-request limit (60 s): a reply that does not come by then never will.
constexpr auto kReplyTimeout = 75s;

// The fake's generated document of `size` bytes: a fixed frame around the letters a to z, over and over.
std::string generatedContent(size_t size) {
  constexpr std::string_view head =
      R"({"data":{"type":"provider-docs","id":"generated","attributes":{"content":")";
  constexpr std::string_view tail = R"("}}})";
  std::string content;
  for (size_t i = 0; i < size - head.size() - tail.size(); ++i)
    content.push_back(static_cast<char>('a' + i % 26));
  return content;
}

std::string docFailurePrefix(std::string_view id) {
  return fmt::format(
      "Error fetching provider-docs/{}, please make sure providerDocID is valid and the resolveProviderDocID "
      "tool "
      "has run prior: ",
      id);
}

TEST(RegistryFaults, EveryFailureIsAnErrorReplyAndTheSessionGoesOn) {
  constexpr size_t kLarge = 20'000'000;
  FakeRegistry fake(
      "/v2/provider-docs/server-error status=500\n"
      "/v1/modules/search?q='busy'&offset=0 status=500\n"
      "/v2/provider-docs/reset reset\n"
      "/v2/provider-docs/truncated truncate body={\"data\":{\"attributes\":{\"content\":\"cut short\"}}}\n"
      "/v2/provider-docs/loop redirect-loop\n"
      "/v2/provider-docs/slow delay=1500 body={\"data\":{\"attributes\":{\"content\":\"late but whole\"}}}\n"
      "/v2/provider-docs/large generate=20000000\n"
      "/v2/provider-docs/latin1 body={\"data\":{\"attributes\":{\"content\":\"caf\xe9 cr\xe8me\"}}}\n");
  ASSERT_TRUE(fake.running());
  const std::string base = fake.baseUrl();

  struct Case {
    std::string label;
    std::string tool;
    std::string arguments;
    std::optional<std::string> text;       // the tool's text, for a call that must succeed
    std::string messagePrefix;             // otherwise a -32603 error whose message starts so
    std::string reason;                    // and holds this
    std::chrono::milliseconds atLeast{0};  // how long the registry takes to answer
  };
  const std::vector<Case> cases = {
      {"500 through getProviderDocs", "getProviderDocs", R"({"providerDocID":"server-error"})", std::nullopt,
       docFailurePrefix("server-error") + "error: 500 Internal Server Error", ""},
      {"500 through searchModules", "searchModules", R"({"moduleQuery":"busy"})", std::nullopt,
       "no module(s) found for moduleName: busy: getting module(s) for: busy, call error: error: 500 "
       "Internal "
       "Server Error",
       ""},
      {"connection reset", "getProviderDocs", R"({"providerDocID":"reset"})", std::nullopt,
       docFailurePrefix("reset") + "Get \"" + base + "/v2/provider-docs/reset\": ", "reset"},
      {"truncated body", "getProviderDocs", R"({"providerDocID":"truncated"})", std::nullopt,
       docFailurePrefix("truncated") + "Get \"" + base + "/v2/provider-docs/truncated\": ",
       "transfer closed"},
      {"redirect loop", "getProviderDocs", R"({"providerDocID":"loop"})", std::nullopt,
       docFailurePrefix("loop") + "Get \"" + base + "/v2/provider-docs/loop\": ",
       "stopped after 10 redirects"},
      {"slow answer", "getProviderDocs", R"({"providerDocID":"slow"})", "late but whole", "", "", 1500ms},
      {"20 MB answer", "getProviderDocs", R"({"providerDocID":"large"})", generatedContent(kLarge), "", ""},
      {"invalid UTF-8 in the document", "getProviderDocs", R"({"providerDocID":"latin1"})",
       "caf\xEF\xBF\xBD cr\xEF\xBF\xBDme", "", ""},
  };

  testproc::RunningProcess server(CORVANE_SERVER_BINARY, stdioOptions(base));
  ASSERT_TRUE(server.started());
  int id = 1;
  for (const Case& c : cases) {
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.writeLine(toolCall(++id, c.tool, c.arguments))) << c.label;
    std::optional<std::string> line = server.readLine(kReplyTimeout);
    ASSERT_TRUE(line) << c.label << ": no reply; " << server.stderrSoFar();
    auto elapsed = std::chrono::steady_clock::now() - sent;
    jsonrpc::Reply reply = jsonrpc::readReply(*line);
    ASSERT_TRUE(reply.parsed) << c.label << ": " << line->substr(0, 300);
    EXPECT_EQ(reply.id, std::to_string(id)) << c.label;
    if (c.text) {
      ASSERT_TRUE(reply.text) << c.label << ": " << line->substr(0, 300);
      EXPECT_EQ(reply.text->size(), c.text->size()) << c.label;
      EXPECT_TRUE(*reply.text == *c.text) << c.label;
    } else {
      EXPECT_FALSE(reply.text) << c.label << ": a failure answered as a success";
      EXPECT_EQ(reply.errorCode, -32603) << c.label << ": " << line->substr(0, 300);
      EXPECT_THAT(reply.errorMessage, StartsWith(c.messagePrefix)) << c.label;
      EXPECT_THAT(reply.errorMessage, HasSubstr(c.reason)) << c.label;
    }
    EXPECT_GE(elapsed, c.atLeast) << c.label;
    EXPECT_LT(elapsed, 30s) << c.label;
  }
  ASSERT_TRUE(server.writeLine(ping(++id)));
  EXPECT_EQ(server.readLine(10s), pong(id));
  testproc::ProcessResult end = server.wait(10s);
  EXPECT_EQ(end.termSignal, 0);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
  // Each failure was also logged with its context.
  EXPECT_THAT(end.err, HasSubstr("level=error msg=\"Error in " + docFailurePrefix("server-error")));
}

// A loopback listener whose accept queue is full, so the kernel drops every further connection
// attempt and a connect hangs until the client gives up.
class FullListener {
 public:
  FullListener() {
    // Backlog 0 still queues one connection; a few more make sure the queue stays full.
    for (int i = 0; i < 3 && listener_.listening(); ++i)
      fillers_.emplace_back(connectLoopback(listener_.port(), SOCK_NONBLOCK));
  }
  std::string url() const { return listener_.url(); }
  bool ready() const { return listener_.listening(); }

 private:
  LoopbackListener listener_{0};
  std::vector<OwnedFd> fillers_;
};

// libcurl words a connect that ran out of time in one of two ways, depending on which of its
// checks notices first.
auto ConnectTimedOut() {
  return ::testing::AnyOf(HasSubstr("Timeout was reached"), HasSubstr("Connection timeout after"));
}

TEST(RegistryFaults, UnansweredConnectFailsAtTheConnectLimitAndTheNextRequestIsServed) {
  FullListener registry;
  ASSERT_TRUE(registry.ready());
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, stdioOptions(registry.url()));
  ASSERT_TRUE(server.started());

  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.writeLine(toolCall(2, "getProviderDocs", R"({"providerDocID":"1"})")));
  std::optional<std::string> line = server.readLine(kReplyTimeout);
  auto elapsed = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(line) << server.stderrSoFar();
  jsonrpc::Reply reply = jsonrpc::readReply(*line);
  EXPECT_EQ(reply.errorCode, -32603) << *line;
  EXPECT_THAT(reply.errorMessage,
              StartsWith(docFailurePrefix("1") + "Get \"" + registry.url() + "/v2/provider-docs/1\": "));
  EXPECT_THAT(reply.errorMessage, ConnectTimedOut());
  EXPECT_GE(elapsed, 9500ms);
  EXPECT_LT(elapsed, 20s);

  ASSERT_TRUE(server.writeLine(ping(3)));
  EXPECT_EQ(server.readLine(10s), pong(3));
  testproc::ProcessResult end = server.wait(10s);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

// The same fault in-process, with the client's connect limit set short: the connect fails at that
// limit, long before the request limit.
TEST(RegistryFaults, UnansweredConnectFailsAtTheClientsConnectLimit) {
  FullListener registry;
  ASSERT_TRUE(registry.ready());
  constexpr auto kConnectLimit = 300ms;
  http::Client client({.connectLimit = kConnectLimit, .requestLimit = 30s});

  auto sent = std::chrono::steady_clock::now();
  calls::Call call;
  Result<http::Response> response = runAsync(client.send(call, "GET", registry.url() + "/v1/a"));
  auto elapsed = std::chrono::steady_clock::now() - sent;
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().text, StartsWith("Get \"" + registry.url() + "/v1/a\": "));
  EXPECT_THAT(response.error().text, ConnectTimedOut());
  EXPECT_GE(elapsed, kConnectLimit - 20ms);
  EXPECT_LT(elapsed, 5s);
}

std::string nested(size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

std::string nestedObject(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "{}" + std::string(depth, '}');
}

TEST(ClientFaults, HugeBrokenAndDeepLinesAreAnswered) {
  const std::string longName(10 << 20, 'x');  // a 10 MB request line
  const std::string deepId = nested(1000, "7");
  const std::string parseError =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  struct Exchange {
    std::string label;
    std::string request;
    std::string reply;
  };
  const std::vector<Exchange> exchanges = {
      {"10 MB line", toolCall(1, longName, "{}"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool ')" + longName +
           R"(' not found: tool not found"}})"},
      // The bytes that are not UTF-8 read as U+FFFD, in the id and in the echoed name alike.
      {"invalid UTF-8",
       "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"tools/call\",\"params\":{\"name\":\"a\xc3(b\"}}",
       "{\"jsonrpc\":\"2.0\",\"id\":" + jsonrpc::jsonText("\xEF\xBF\xBD") +
           ",\"error\":{\"code\":-32602,\"message\":" +
           jsonrpc::jsonText("tool 'a\xEF\xBF\xBD(b' not found: tool not found") + "}}"},
      {"a million unclosed brackets", std::string(1'000'000, '['), parseError},
      {"nesting past the reader's depth limit", nested(100'000, ""), parseError},
      {"deep id", R"({"jsonrpc":"2.0","id":)" + deepId + R"(,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":)" + deepId + R"(,"result":{}})"},
      {"deep arguments", toolCall(2, "nope", nestedObject(1000)),
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tool 'nope' not found: tool not found"}})"},
      {"after all of it", ping(3), pong(3)},
  };

  // Port 9 on loopback refuses: no request here may reach a registry anyway.
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, stdioOptions("http://127.0.0.1:9"));
  ASSERT_TRUE(server.started());
  for (const Exchange& e : exchanges) {
    ASSERT_TRUE(server.writeLine(e.request)) << e.label;
    std::optional<std::string> line = server.readLine(30s);
    ASSERT_TRUE(line) << e.label << ": no reply; " << server.stderrSoFar();
    EXPECT_TRUE(*line == e.reply) << e.label << ": " << line->substr(0, 300);
  }
  testproc::ProcessResult end = server.wait(10s);
  EXPECT_EQ(end.termSignal, 0);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

// A line over the 64 MiB limit is refused unread, and one under it costs what the JSON reader
// needs for it, not a copy of its id per step.
TEST(ClientFaults, LongLinesStayWithinBoundedMemory) {
  const std::string parseError =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  auto arrayId = [](size_t items) {
    std::string id = "[1";
    for (size_t i = 1; i < items; ++i) id += ",1";
    return id + "]";
  };
  const std::string bigId = arrayId(5'000'000);  // 10 MB
  struct Case {
    std::string label;
    std::string request;
    std::string reply;
    long peakLimitKb;
  } cases[] = {
      {"70 MiB name", toolCall(1, std::string(70 << 20, 'x'), "{}"), parseError, 200 << 10},
      {"150 MB id", R"({"jsonrpc":"2.0","id":)" + arrayId(75'000'000) + R"(,"method":"ping"})", parseError,
       200 << 10},
      {"10 MB id", R"({"jsonrpc":"2.0","id":)" + bigId + R"(,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":)" + bigId + R"(,"result":{}})", 250 << 10},
  };
  for (const Case& c : cases) {
    testproc::RunningProcess server(CORVANE_SERVER_BINARY, stdioOptions("http://127.0.0.1:9"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.writeLine(c.request)) << c.label;
    std::optional<std::string> line = server.readLine(60s);
    ASSERT_TRUE(line) << c.label << ": no reply; " << server.stderrSoFar();
    EXPECT_TRUE(*line == c.reply) << c.label << ": " << line->substr(0, 300);
    long peak = testproc::peakResidentKilobytes(server.pid());
    EXPECT_GT(peak, 0) << c.label;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // sanitizers add memory of their own
    EXPECT_LT(peak, c.peakLimitKb) << c.label;
#endif
    ASSERT_TRUE(server.writeLine(ping(2))) << c.label;
    EXPECT_EQ(server.readLine(10s), pong(2)) << c.label;
    EXPECT_EQ(server.wait(10s).exitStatus, 0) << c.label;
  }
}

// Limits the address space of the running process `pid` to what it has mapped plus `headroom`,
// once that has settled (the stdio run loads libcurl beside its session).
bool limitAddressSpace(pid_t pid, rlim_t headroom) {
  long mapped = testproc::statusKilobytes(pid, "VmSize");
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    long now = testproc::statusKilobytes(pid, "VmSize");
    if (now == mapped) break;
    mapped = now;
  }
  if (mapped <= 0) return false;
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_AS, nullptr, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(mapped) * 1024 + headroom;
  return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

// A request there is memory to read but not to parse fails alone, as an internal error over stdio
// and a 500 over HTTP, never as a parse error; the next request is served and the server ends
// cleanly. The server runs under an address-space limit, so the failing allocations are real.
TEST(ClientFaults, ARequestWithoutMemoryToParseItFailsAloneAndTheServerGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit does not work with the sanitizers";
#endif
  enum class Via { Stdio, Http };
  struct Case {
    const char* label;
    Via via;
    size_t padding;   // bytes of a string in the request: the reader needs about 14 times that
    rlim_t headroom;  // room to read the request, not to parse it
    std::string starved;
  };
  const Case cases[] = {
      {"stdio", Via::Stdio, 16 << 20, 80 << 20,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"internal error: out of memory"}})"},
      {"http", Via::Http, (4 << 20) - 100, 24 << 20, "500 Internal Server Error: out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<testproc::RunningProcess> stdio;
    std::optional<httptest::ServerProcess> http;
    if (c.via == Via::Stdio) {
      stdio.emplace(CORVANE_SERVER_BINARY, stdioOptions("http://127.0.0.1:9"));
    } else {
      http.emplace("http://127.0.0.1:9");
      ASSERT_NE(http->port(), 0);
    }
    // The reply line over stdio; the status and body over HTTP.
    auto call = [&](const std::string& request) -> std::optional<std::string> {
      if (stdio) return stdio->writeLine(request) ? stdio->readLine(60s) : std::nullopt;
      std::optional<httptest::Reply> reply =
          httptest::Connection(http->port()).exchange(httptest::post(request));
      if (!reply) return std::nullopt;
      return std::to_string(reply->status) + (reply->status == 200 ? "" : " ") + reply->body;
    };
    auto pongOf = [&](int id) { return stdio ? pong(id) : "200" + pong(id); };
    ASSERT_EQ(call(ping(1)), pongOf(1));
    pid_t pid = stdio ? stdio->pid() : http->process().pid();
    ASSERT_TRUE(limitAddressSpace(pid, c.headroom));
    const std::string large = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"pad":")" +
                              std::string(c.padding, 'x') + R"("}})";
    EXPECT_EQ(call(large), c.starved);
    EXPECT_EQ(call(ping(2)), pongOf(2));
    if (stdio) {
      EXPECT_EQ(stdio->wait(10s).exitStatus, 0) << stdio->stderrSoFar();
    } else {
      http->process().sendSignal(SIGTERM);
      EXPECT_EQ(http->process().wait(15s).exitStatus, 0);
    }
  }
}

TEST(ClientFaults, StdoutClosedWhileRepliesArePendingEndsWithTheFatalLine) {
  // The spawner starts the server with SIGPIPE at its default, as a client would.
  testproc::Child server(
      CORVANE_SERVER_BINARY,
      {.args = {"stdio"}, .setEnv = {{"CORVANE_REGISTRY_URL", "http://127.0.0.1:9"}}, .inheritEnv = false});
  ASSERT_TRUE(server.started());
  // Each catalogue reply is a few kilobytes: a thousand of them fill the output pipe many times over.
  std::string requests;
  for (int id = 1; id <= 1000; ++id)
    requests += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", id) + "\n";
  ASSERT_LT(requests.size(), 65536u);  // fits the input pipe, so the write cannot block
  ASSERT_EQ(write(server.fd(STDIN_FILENO), requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  server.close(STDIN_FILENO);

  // Read the first replies, then stop reading while the server is writing.
  testproc::PipeReader replies(server.fd(STDOUT_FILENO));
  int lines = 0;
  while (lines < 3 && replies.line(20s)) ++lines;
  EXPECT_EQ(lines, 3);
  server.close(STDOUT_FILENO);

  testproc::PipeReader errors(server.fd(STDERR_FILENO));
  errors.readToEnd(20s);
  const std::string& err = errors.text();
  testproc::Ending ending = server.wait(20s);
  ASSERT_FALSE(ending.timedOut) << "the server went on with nobody reading: " << err;
  EXPECT_EQ(ending.termSignal, 0) << "killed by signal " << ending.termSignal;
  EXPECT_EQ(ending.exitStatus, 1) << err;
  EXPECT_THAT(err,
              HasSubstr(" failed to run stdio server:error running server: failed to write response: write "
                        "/dev/stdout: broken pipe\n"));
}

}  // namespace
