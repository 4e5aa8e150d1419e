// The MCP endpoint's refusals in the metrics: each counted once, under its own reason, and a
// request let through or answered as asked counted under none.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "httpserver/mcp_endpoint.h"
#include "mcp/server.h"
#include "metrics/server_metrics.h"
#include "tests/run_async.h"

namespace {

using metrics::Rejection;

// One row of the table. The name becomes the suffix of the test's name, so it must be unique among
// the rows and hold only letters, digits or underscores.
struct RejectionCase {
  std::string name;
  httpserver::Request head;
  int status;                        // 0: let through to serve()
  std::optional<Rejection> counted;  // the one reason that moves, if any
};

class EndpointRejections : public ::testing::TestWithParam<RejectionCase> {};

// Reads every rejection counter, indexed by the numeric value of its Rejection. The counters are
// reached through a global accessor and may already have moved in earlier tests, so callers
// compare two snapshots rather than expect absolute values.
std::array<std::uint64_t, metrics::kRejectionCount> rejections() {
  std::array<std::uint64_t, metrics::kRejectionCount> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = metrics::serverMetrics().rejected[i]->value();
  return values;
}

TEST_P(EndpointRejections, CountsEachRefusalUnderItsReason) {
  mcp::ProtocolServer server("corvane-mcp-server", "0.1.0");
  // These settings must agree with good(): its bearer token has to match the one here, or the
  // LetThrough row would be refused too.
  httpserver::McpEndpoint endpoint(server, {.requireLoopbackHost = true,
                                            .listenAddress = "127.0.0.1",
                                            .token = "secret",
                                            .allowedOrigins = {"https://app.example"}});
  const auto before = rejections();
  // Only screen() is run, never serve(). An empty result means the request was let through, which
  // the status check below turns into 0.
  std::optional<httpserver::Response> answer = runAsync(endpoint.screen(GetParam().head));
  const auto after = rejections();
  EXPECT_EQ(answer ? answer->status : 0, GetParam().status);
  for (std::size_t i = 0; i < metrics::kRejectionCount; ++i) {
    // With no reason in the row, this is false for every index, so no counter may move. For the
    // Host row, the Host counter must rise by exactly 1 and the others by 0, so a refusal counted
    // twice or under a second reason fails.
    const bool expected = GetParam().counted && static_cast<std::size_t>(*GetParam().counted) == i;
    EXPECT_EQ(after[i] - before[i], expected ? 1u : 0u) << "reason " << i;
  }
}

// A POST to /mcp that passes every check; each case spoils one thing.
httpserver::Request good() {
  return {.method = "POST",
          .target = "/mcp",
          .host = "localhost:8080",
          .authorization = "Bearer secret",
          .accept = "application/json",
          .contentType = "application/json"};
}

// Each call starts from a fresh good() and changes that copy in place, so no row affects another.
template <class Change>
httpserver::Request spoiled(Change change) {
  httpserver::Request head = good();
  change(head);
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointRejections,
    ::testing::Values(
        RejectionCase{"LetThrough", good(), 0, std::nullopt},
        RejectionCase{"AllowedOrigin", spoiled([](auto& h) { h.origin = "https://app.example"; }), 0,
                      std::nullopt},
        RejectionCase{"Host", spoiled([](auto& h) { h.host = "evil.example"; }), 403, Rejection::Host},
        RejectionCase{"NoHost", spoiled([](auto& h) { h.host.reset(); }), 403, Rejection::Host},
        RejectionCase{"Origin", spoiled([](auto& h) { h.origin = "https://evil.example"; }), 403,
                      Rejection::Origin},
        RejectionCase{"NoToken", spoiled([](auto& h) { h.authorization.reset(); }), 401, Rejection::Auth},
        RejectionCase{"WrongToken", spoiled([](auto& h) { h.authorization = "Bearer secreT"; }), 401,
                      Rejection::Auth},
        RejectionCase{"Method", spoiled([](auto& h) { h.method = "GET"; }), 405, Rejection::Method},
        RejectionCase{"Accept", spoiled([](auto& h) { h.accept = "text/html"; }), 406, Rejection::Accept},
        RejectionCase{"ContentType", spoiled([](auto& h) { h.contentType = "text/plain"; }), 415,
                      Rejection::ContentType},
        RejectionCase{"HealthCheck", spoiled([](auto& h) {
                        // Both fields change together: a GET that still targeted /mcp would be the
                        // Method row, answered 405 and counted.
                        h.method = "GET";
                        h.target = "/healthz";
                      }),
                      200, std::nullopt},
        RejectionCase{"OtherPath", spoiled([](auto& h) { h.target = "/other"; }), 404, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
