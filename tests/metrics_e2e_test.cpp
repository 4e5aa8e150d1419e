// The http command's metrics port end to end: a real scrape checked by promtool, the counters that
// move with calls and refusals, and a scrape by a real Prometheus server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_registry_fixture.h"
#include "tests/http_test_client.h"
#include "tests/owned_fd.h"
#include "tests/process_util.h"
#include "tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using httptest::Connection;
using httptest::post;
using httptest::ServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// The same constant is given to the server through its environment and sent in kBearer, so
// changing it here keeps both sides in step.
constexpr char kToken[] = "metr1cs-Token";
constexpr char kRoutes[] = "/v2/provider-docs/7001 file=providers/doc_7001.json\n";  // 7002: 404
constexpr char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";

// The ID is pasted into the JSON without escaping, so it must not hold quotes or backslashes.
std::string docCall(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"getProviderDocs","arguments":{"providerDocID":")" +
         std::string(id) + R"("}}})";
}

// It ends with its own line break, so further header lines can be appended directly, as the Origin
// refusal case does.
const std::string kBearer = std::string("Authorization: Bearer ") + kToken + "\r\n";

// The metrics port the server logged at start, or 0.
int metricsPort(ServerProcess& server) {
  const std::string logged = "metrics on http://127.0.0.1:";
  // The wait comes first because the search below relies on the text being there; it does not test
  // for a failed find.
  if (!server.process().waitForStderr(logged, 10s)) return 0;
  const std::string err = server.process().stderrSoFar();
  const std::size_t at = err.find(logged) + logged.size();
  return std::stoi(err.substr(at, err.find('/', at) - at));
}

// Opens a connection of its own for the request, so lookups do not depend on one another's
// connection state. Callers have to handle an empty result.
std::optional<httptest::Reply> get(int port, std::string_view target) {
  Connection connection(port);
  return connection.exchange("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string scrape(int port) {
  std::optional<httptest::Reply> reply = get(port, "/metrics");
  // This is a non-fatal check: the test goes on, and with no reply the empty text makes sample()
  // read 0 for whatever is asked.
  EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
  return reply ? reply->body : std::string();
}

// The value of the sample written exactly as `series` (name and labels), 0 when there is none yet.
double sample(const std::string& scraped, std::string_view series) {
  std::istringstream lines(scraped);
  for (std::string line; std::getline(lines, line);) {
    // The space after the series keeps a name from matching a longer one that begins with it, such
    // as a histogram's "_count" line when the plain name is asked for. The size test comes first
    // so that the index stays inside the line.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  // A labelled series may not exist before its first event. Reading it as 0 lets the tests
  // subtract a scrape taken before from one taken after without a special case.
  return 0;
}

// The value of `series` once it is `expected`, scraping again for up to 10 s: the server counts a
// connection closed once its side of it has gone.
double settledSample(int port, std::string_view series, double expected) {
  double value = sample(scrape(port), series);
  // 100 rounds of 100 ms make the 10 s limit. On timeout the last value read is returned, so the
  // caller's comparison fails and shows the real number.
  for (int i = 0; i < 100 && value != expected; ++i) {
    std::this_thread::sleep_for(100ms);
    value = sample(scrape(port), series);
  }
  return value;
}

// The program's path on PATH, or "" when it is not installed (scripts/setup installs it).
std::string onPath(std::string_view program) {
  // An unset PATH falls back to /usr/bin; a set one is searched in order and the first executable
  // match wins.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "/usr/bin" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs the real server against a fake registry, with both listening ports and the memory cache set
// up anew for each test. Counters may already be above zero when a test starts, so the tests
// compare differences where that matters.
class MetricsPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.running());
    // Port 0 lets the system choose a free metrics port, which is why it has to be read back from
    // the server's log afterwards.
    server_.emplace(fake_.baseUrl(),
                    std::vector<std::string>{"--metrics-listen", "127.0.0.1:0", "--cache", "memory"},
                    std::vector<std::pair<std::string, std::string>>{{"CORVANE_MCP_TOKEN", kToken}});
    ASSERT_NE(server_->port(), 0);
    metrics_ = metricsPort(*server_);
    ASSERT_NE(metrics_, 0) << server_->process().stderrSoFar();
  }

  // Declared before server_, so it is destroyed after it: the registry outlives the server that
  // sends requests to it.
  FakeRegistry fake_{kRoutes};
  std::optional<ServerProcess> server_;
  int metrics_ = 0;
};

TEST_F(MetricsPort, ServesOnlyMetricsWhichPromtoolAccepts) {
  // The call has to come before the scrape. A labelled family with no series yet writes no TYPE
  // line, so the family checks below would fail on an idle server.
  Connection client(server_->port());
  std::optional<httptest::Reply> called = client.exchange(post(docCall("7001"), kBearer));
  ASSERT_TRUE(called);
  EXPECT_THAT(called->body, HasSubstr(R"("result":{"content")"));

  std::optional<httptest::Reply> reply = get(metrics_, "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers["content-type"], kExpositionType);
  for (const char* family :
       {"corvane_requests_total", "corvane_request_duration_seconds", "corvane_registry_requests_total",
        "corvane_registry_request_duration_seconds", "corvane_calls_in_flight",
        "corvane_http_open_connections", "corvane_rejected_requests_total", "process_resident_memory_bytes",
        "process_open_fds", "process_start_time_seconds", "process_cpu_seconds_total"}) {
    // The trailing space makes the name match whole, so a family whose name merely starts the same
    // does not satisfy the check.
    EXPECT_THAT(reply->body, HasSubstr(std::string("# TYPE ") + family + " ")) << family;
  }
  const std::string promtool = onPath("promtool");
  ASSERT_FALSE(promtool.empty()) << "promtool is missing (Debian's prometheus package; scripts/setup)";
  testproc::ProcessOptions options;
  options.args = {"check", "metrics"};
  // promtool reads the exposition from standard input and exits non-zero for parse errors as well
  // as for lint problems, so status 0 covers both.
  testproc::ProcessResult checked = testproc::runProcess(promtool, options, reply->body, 30s);
  EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err << "\n" << reply->body;

  // A missing reply becomes status 0, which fails the comparison instead of dereferencing an empty
  // optional.
  auto status = [](const std::optional<httptest::Reply>& r) { return r ? r->status : 0; };
  EXPECT_EQ(status(get(metrics_, "/")), 404);
  EXPECT_EQ(status(get(metrics_, "/mcp")), 404);
  EXPECT_EQ(status(get(metrics_, "/metrics/x")), 404);
  // Unknown paths answer 404 whatever the method, while the known path with the wrong method
  // answers 405. Each POST has its own connection, so one answer cannot affect the other.
  Connection poster(metrics_);
  EXPECT_EQ(status(poster.exchange(post("{}"))), 404) << "POST /mcp on the metrics port";
  Connection metricsPost(metrics_);
  EXPECT_EQ(status(metricsPost.exchange("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")),
            405);
  EXPECT_EQ(status(get(server_->port(), "/metrics")), 404) << "the MCP port serves no metrics";
}

TEST_F(MetricsPort, CountersMoveWithCallsAndRefusals) {
  // These strings are compared with the scraped lines byte for byte, label order included. A
  // reordered label would read as 0 and not as an error.
  constexpr char kOk[] = R"(corvane_requests_total{method="tools/call",tool="getProviderDocs",outcome="ok"})";
  constexpr char kError[] =
      R"(corvane_requests_total{method="tools/call",tool="getProviderDocs",outcome="error"})";
  constexpr char kOther[] = R"(corvane_requests_total{method="tools/call",tool="other",outcome="error"})";
  constexpr char kAuth[] = R"(corvane_rejected_requests_total{reason="auth"})";
  constexpr char kOrigin[] = R"(corvane_rejected_requests_total{reason="origin"})";
  constexpr char kAnswered[] = R"(corvane_registry_requests_total{status="2xx"})";
  constexpr char kMissing[] = R"(corvane_registry_requests_total{status="4xx"})";
  constexpr char kTimed[] = R"(corvane_request_duration_seconds_count{method="tools/call"})";
  constexpr char kOpen[] = "corvane_http_open_connections";
  const std::string before = scrape(metrics_);
  EXPECT_EQ(sample(before, kOpen), 0) << "scrapes are not counted as MCP connections";

  // A refusal before the body is read closes its connection, so each comes on one of its own.
  for (const auto& [headers, status] :
       {std::pair<std::string, int>{"", 401}, {kBearer + "Origin: https://elsewhere.example\r\n", 403}}) {
    // The first case sends no token and gets 401. The second sends a valid token, so its 403 can
    // come only from the foreign Origin header.
    Connection refused(server_->port());
    std::optional<httptest::Reply> reply = refused.exchange(post(docCall("7001"), headers));
    EXPECT_EQ(reply ? reply->status : 0, status);
  }
  // Held in an optional so that the test can close the connection with reset() before it ends and
  // watch the open-connection gauge drop.
  std::optional<Connection> client(std::in_place, server_->port());
  auto call = [&](const std::string& body) {
    std::optional<httptest::Reply> reply = client->exchange(post(body, kBearer));
    return reply ? reply->status : 0;
  };
  // Tool failures are reported inside the JSON-RPC body, so the HTTP status is 200 for the failing
  // calls too. The counters tell the outcomes apart.
  EXPECT_EQ(call(docCall("7001")), 200);
  EXPECT_EQ(call(docCall("7002")), 200);  // the registry's 404 is the call's error
  // The made-up name is counted under tool="other". This keeps the number of series bounded
  // whatever clients send, and the quote in the name would expose a label written without
  // escaping.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"made\"Up"}})"), 200);

  const std::string during = scrape(metrics_);
  EXPECT_EQ(sample(during, kOk) - sample(before, kOk), 1);
  EXPECT_EQ(sample(during, kError) - sample(before, kError), 1);
  EXPECT_EQ(sample(during, kOther) - sample(before, kOther), 1);
  EXPECT_EQ(sample(during, kAuth) - sample(before, kAuth), 1);
  EXPECT_EQ(sample(during, kOrigin) - sample(before, kOrigin), 1);
  // Only a lower bound: the test does not fix how many registry requests one call makes, just that
  // each kind of answer was counted.
  EXPECT_GE(sample(during, kAnswered) - sample(before, kAnswered), 1);
  EXPECT_GE(sample(during, kMissing) - sample(before, kMissing), 1);
  // Three is the number of calls sent on the kept-alive client; the two refused requests add
  // nothing.
  EXPECT_EQ(sample(during, kTimed) - sample(before, kTimed), 3) << "refused requests reach no method";
  EXPECT_EQ(sample(during, "corvane_calls_in_flight"), 0);
  EXPECT_THAT(during, Not(HasSubstr("made"))) << "a client's tool name became a label";
  // The refused connections may still be closing when the calls are done, so the gauge is polled
  // until only the client's connection is left.
  EXPECT_EQ(settledSample(metrics_, kOpen, 1), 1) << "the client's kept-alive connection";
  client.reset();
  EXPECT_EQ(settledSample(metrics_, kOpen, 0), 0);
}

TEST_F(MetricsPort, CacheLookupsAreCounted) {
  constexpr char kHit[] = R"(corvane_cache_lookups_total{result="hit"})";
  constexpr char kMiss[] = R"(corvane_cache_lookups_total{result="miss"})";
  constexpr char kError[] = R"(corvane_cache_lookups_total{result="error"})";
  const std::string before = scrape(metrics_);
  // Checked as text because sample() gives 0 for an absent series too and could not tell "shown as
  // 0" from "not shown".
  EXPECT_THAT(before, HasSubstr(std::string(kError) + " 0")) << "every result shown from the start";
  Connection client(server_->port());
  for (int i = 0; i < 2; ++i) {
    std::optional<httptest::Reply> reply = client.exchange(post(docCall("7001"), kBearer));
    ASSERT_TRUE(reply && reply->status == 200);
  }
  const std::string after = scrape(metrics_);
  // The same document is fetched twice: the first lookup misses and stores the answer, the second
  // finds it.
  EXPECT_EQ(sample(after, kMiss) - sample(before, kMiss), 1);
  EXPECT_EQ(sample(after, kHit) - sample(before, kHit), 1);
  EXPECT_EQ(sample(after, kError), 0);
}

// A free loopback port, for a program that takes a fixed one.
int freePort() {
  // The zeroed address leaves the port at 0, so bind makes the kernel pick one and getsockname
  // tells which. The socket never listens. A failure gives 0, which the caller asserts against.
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

TEST_F(MetricsPort, PrometheusScrapesIt) {
  const std::string prometheus = onPath("prometheus");
  ASSERT_FALSE(prometheus.empty()) << "prometheus is missing (Debian's prometheus package; scripts/setup)";
  // The ping creates the series with method="ping" that the query loop below waits for; without it
  // the loop would run to its deadline.
  Connection client(server_->port());
  ASSERT_TRUE(client.exchange(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", kBearer)));

  TemporaryDirectory dir("corvane-prometheus");
  std::ofstream(dir.file("prometheus.yml")) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                            << "scrape_configs:\n  - job_name: corvane\n    static_configs:\n"
                                            << "      - targets: ['127.0.0.1:" << metrics_ << "']\n";
  const int port = freePort();
  ASSERT_NE(port, 0);
  testproc::ProcessOptions options;
  // Prometheus is given a known port because the test has to query its HTTP API there.
  options.args = {"--config.file=" + dir.file("prometheus.yml"), "--storage.tsdb.path=" + dir.file("data"),
                  "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"};
  testproc::RunningProcess running(prometheus, options);  // killed when the test ends
  ASSERT_TRUE(running.started());

  // The expression goes into the URL as it is, so it must need no escaping; plain metric names do
  // not. A failed request gives an empty text, which lets the loop try again while Prometheus is
  // still starting.
  auto query = [port](std::string_view expression) {
    std::optional<httptest::Reply> reply = get(port, "/api/v1/query?query=" + std::string(expression));
    return reply && reply->status == 200 ? reply->body : std::string();
  };
  std::string up, requests;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    up = query("up");
    requests = query("corvane_requests_total");
    // A sample appears in the API's answer as a pair of timestamp and quoted value, so `"1"])` is
    // the end of an "up" value of 1. Both conditions are needed: the target was scraped, and the
    // ping's series is stored.
    if (up.find(R"("1"])") != std::string::npos && requests.find(R"("method":"ping")") != std::string::npos)
      break;
    std::this_thread::sleep_for(250ms);
  }
  // Reached after a timeout as well, with the last answers received, so a failure shows what
  // Prometheus returned and what it logged.
  EXPECT_THAT(up, HasSubstr(R"("job":"corvane")"));
  EXPECT_THAT(up, HasSubstr(R"("1"])")) << running.stderrSoFar();
  EXPECT_THAT(requests, HasSubstr(R"("outcome":"ok")")) << running.stderrSoFar();
  EXPECT_THAT(requests, HasSubstr(R"("method":"ping")"));
}

}  // namespace
