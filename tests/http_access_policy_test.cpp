// The http command's access checks and listen address, case by case.
#include <gtest/gtest.h>

#include "app/http_command.h"
#include "httpserver/access_policy.h"

namespace {

// One Host header value with the verdict expected for it. The default member initializer lets a
// row stop after two values when the server's own listen address does not matter.
struct HostCase {
  std::string host;
  bool loopback;
  std::string listenAddress = {};  // empty: 127.0.0.1
};

class LoopbackHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(LoopbackHost, AcceptsOnlyLoopbackNamesAndTheListenAddressWithAnOptionalPort) {
  EXPECT_EQ(httpserver::isLoopbackHost(GetParam().host, GetParam().listenAddress), GetParam().loopback)
      << GetParam().host << " listening on " << GetParam().listenAddress;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackHost,
    ::testing::Values(HostCase{"localhost", true}, HostCase{"LocalHost:8080", true},
                      HostCase{"127.0.0.1", true}, HostCase{"127.0.0.1:1", true}, HostCase{"[::1]", true},
                      HostCase{"[::1]:65535", true}, HostCase{"", false}, HostCase{"localhost:", false},
                      HostCase{"localhost:80x", false}, HostCase{"localhost.evil.example", false},
                      HostCase{"127.0.0.1.nip.io", false}, HostCase{"::1", false},
                      HostCase{"127.0.0.2", false}, HostCase{"evil.example", false},
                      HostCase{"127.0.0.2", true, "127.0.0.2"}, HostCase{"127.0.0.2:8080", true, "127.0.0.2"},
                      HostCase{"localhost:8080", true, "127.0.0.2"},
                      HostCase{"127.0.0.20", false, "127.0.0.2"}, HostCase{"127.0.0.2:", false, "127.0.0.2"},
                      HostCase{"127.0.0.2.nip.io", false, "127.0.0.2"}, HostCase{"[0::1]:80", true, "0::1"},
                      HostCase{"0::1", false, "0::1"}, HostCase{"[0::1", false, "0::1"}));

struct OriginCase {
  std::string origin;
  bool allowed;
};

class AllowedOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(AllowedOrigin, AcceptsLoopbackOriginsAndTheListedOnes) {
  const std::vector<std::string> listed =
      httpserver::splitOriginList(" https://app.example ,,https://b.example:8443");
  EXPECT_EQ(httpserver::isAllowedOrigin(GetParam().origin, listed), GetParam().allowed) << GetParam().origin;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowedOrigin,
    ::testing::Values(OriginCase{"http://localhost", true}, OriginCase{"http://localhost:6274", true},
                      OriginCase{"http://127.0.0.1:3000", true}, OriginCase{"http://[::1]:3000", true},
                      OriginCase{"https://app.example", true}, OriginCase{"HTTPS://APP.EXAMPLE", true},
                      OriginCase{"https://b.example:8443", true}, OriginCase{"https://b.example", false},
                      OriginCase{"https://localhost", false},
                      OriginCase{"http://localhost.evil.example", false},
                      OriginCase{"http://evil.example", false}, OriginCase{"null", false},
                      OriginCase{"", false}, OriginCase{"https://app.example.evil", false}));

struct BearerCase {
  std::string authorization;
  bool matches;
};

class BearerToken : public ::testing::TestWithParam<BearerCase> {};

TEST_P(BearerToken, MatchesOnlyTheWholeToken) {
  EXPECT_EQ(httpserver::bearerTokenMatches(GetParam().authorization, "s3cret-token"), GetParam().matches)
      << GetParam().authorization;
}

// The scheme name is compared without regard to case and the spaces around the token are dropped,
// but the token itself is exact: one character short, one character more or a capital S fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, BearerToken,
    ::testing::Values(BearerCase{"Bearer s3cret-token", true}, BearerCase{"bearer s3cret-token", true},
                      BearerCase{"Bearer  s3cret-token ", true}, BearerCase{"Bearer s3cret-toke", false},
                      BearerCase{"Bearer s3cret-token2", false}, BearerCase{"Bearer S3cret-token", false},
                      BearerCase{"Bearer ", false}, BearerCase{"s3cret-token", false},
                      BearerCase{"Basic s3cret-token", false}, BearerCase{"", false}));

struct ListenCase {
  std::string text;
  std::string host;  // empty: refused
  uint16_t port;
};

class ListenAddress : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenAddress, SplitsHostAndPort) {
  Result<app::ListenAddress> parsed = app::parseListenAddress(GetParam().text);
  // An empty host marks a refusal, and the row's port then means nothing. Returning here keeps the
  // dereferences below away from a result that holds no address.
  if (GetParam().host.empty()) {
    EXPECT_FALSE(parsed) << GetParam().text;
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->host, GetParam().host);
  EXPECT_EQ(parsed->port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenAddress,
                         ::testing::Values(ListenCase{"127.0.0.1:8080", "127.0.0.1", 8080},
                                           ListenCase{"localhost:0", "127.0.0.1", 0},
                                           ListenCase{"[::1]:9000", "::1", 9000},
                                           ListenCase{"0.0.0.0:65535", "0.0.0.0", 65535},
                                           ListenCase{"127.0.0.1", "", 0}, ListenCase{":8080", "", 0},
                                           ListenCase{"127.0.0.1:", "", 0}, ListenCase{"127.0.0.1:-1", "", 0},
                                           ListenCase{"127.0.0.1:80a", "", 0}, ListenCase{"::1:80", "", 0},
                                           ListenCase{"example.com:80", "", 0},
                                           ListenCase{"[localhost]:80", "", 0}));

}  // namespace
