// CORVANE_REGISTRY_URL values accepted and refused, and URLs with their passwords hidden.
#include "registry/registry_url.h"

#include <gtest/gtest.h>

#include "httpclient/redacted_url.h"

namespace {

struct AcceptedCase {
  std::string value;
  std::string baseUrl;  // what the registry client is given
};

class AcceptedRegistryUrl : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedRegistryUrl, IsTheBaseAddressWithoutTrailingSlashes) {
  Result<std::string> checked = registry::checkRegistryUrl(GetParam().value);
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_EQ(*checked, GetParam().baseUrl);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedRegistryUrl,
    ::testing::Values(AcceptedCase{"https://registry.corvane.io", "https://registry.corvane.io"},
                      AcceptedCase{"http://127.0.0.1:45563", "http://127.0.0.1:45563"},
                      AcceptedCase{"http://127.0.0.1:45563/", "http://127.0.0.1:45563"},
                      AcceptedCase{"https://mirror.example:9443//", "https://mirror.example:9443"},
                      AcceptedCase{"http://[::1]:8080", "http://[::1]:8080"},
                      AcceptedCase{"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
                      AcceptedCase{"https://registry_mirror.internal", "https://registry_mirror.internal"},
                      AcceptedCase{"https://port.example:65535", "https://port.example:65535"},
                      // Credentials stay in the address: libcurl sends them to that host only.
                      AcceptedCase{"http://user:secret@mirror", "http://user:secret@mirror"},
                      AcceptedCase{"http://user:p%2Fss@mirror:81/", "http://user:p%2Fss@mirror:81"},
                      AcceptedCase{"https://user@mirror", "https://user@mirror"}));

struct RefusedCase {
  std::string value;
  std::string error;  // the whole text
};

class RefusedRegistryUrl : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRegistryUrl, NamesTheVariableAndTheReasonWithoutThePassword) {
  Result<std::string> checked = registry::checkRegistryUrl(GetParam().value);
  ASSERT_FALSE(checked) << *checked;
  EXPECT_EQ(checked.error().text, GetParam().error);
  EXPECT_EQ(checked.error().text.find("secret"), std::string::npos);
}

constexpr char kNoScheme[] = "expected http://HOST[:PORT] or https://HOST[:PORT]";
constexpr char kPath[] = "a base address has no path, query or fragment: scheme://host[:port]";
constexpr char kNoHost[] = "the host is missing";
constexpr char kBadPort[] = "the port must be a number from 1 to 65535";

RefusedCase refused(std::string value, std::string shown, std::string why) {
  return {std::move(value), "invalid CORVANE_REGISTRY_URL \"" + shown + "\": " + why};
}
RefusedCase refused(const std::string& value, std::string why) {
  return refused(value, value, std::move(why));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRegistryUrl,
    ::testing::Values(refused("127.0.0.1:45563", kNoScheme), refused("ftp://x", kNoScheme),
                      refused("HTTPS://registry.corvane.io", kNoScheme),
                      refused("registry.corvane.io", kNoScheme),
                      refused("user:secret@mirror:8080", "user:***@mirror:8080", kNoScheme),
                      refused("http://", kNoHost), refused("http:///", kNoHost),
                      refused("http://:8080", kNoHost),
                      refused("http://user:secret@", "http://user:***@", kNoHost),
                      refused("https://host/path?x", kPath), refused("https://host/v1", kPath),
                      refused("http://host?x=1", kPath), refused("http://host#top", kPath),
                      refused("http://user:secret@mirror/path", "http://user:***@mirror/path", kPath),
                      refused("http://user:pa/secret@mirror", "http://user:***@mirror",
                              "'/', '?' and '#' in the user name or password must be percent-encoded"),
                      refused("http://host:", kBadPort), refused("http://host:0", kBadPort),
                      refused("http://host:65536", kBadPort), refused("http://host:80x", kBadPort),
                      refused("http://host:-1", kBadPort), refused("http://[::1]:", kBadPort),
                      refused("http://[::1", "the IPv6 address has no closing ']'"),
                      refused("http://[]:80", "the brackets must hold an IPv6 address"),
                      refused("http://[evil.example]", "the brackets must hold an IPv6 address"),
                      refused("http://[::1]x", "only a port may follow the IPv6 address"),
                      refused("http://ho st", "the host may hold only letters, digits, '-', '.' and '_'"),
                      refused("http://mirror\n", "http://mirror\\n",
                              "the host may hold only letters, digits, '-', '.' and '_'"),
                      refused("http://a:1:2", kBadPort)));

struct RedactedCase {
  std::string url;
  std::string shown;
};

class RedactedUrl : public ::testing::TestWithParam<RedactedCase> {};

TEST_P(RedactedUrl, HidesOnlyThePassword) { EXPECT_EQ(http::redactedUrl(GetParam().url), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactedUrl,
    ::testing::Values(RedactedCase{"http://user:secret@mirror/v1/x", "http://user:***@mirror/v1/x"},
                      RedactedCase{"https://user:secret@mirror:8443", "https://user:***@mirror:8443"},
                      RedactedCase{"http://u:p@ss@mirror/x", "http://u:***@mirror/x"},
                      RedactedCase{"http://user:@mirror", "http://user:***@mirror"},
                      RedactedCase{"http://user@mirror/v1/x", "http://user@mirror/v1/x"},
                      // An '@' past the authority is a path's or a query's, however a port precedes it.
                      RedactedCase{"http://127.0.0.1:9/v1/modules/a@b", "http://127.0.0.1:9/v1/modules/a@b"},
                      RedactedCase{"http://mirror:80?q=u:p@x", "http://mirror:80?q=u:p@x"},
                      RedactedCase{"http://mirror:80#u:p@x", "http://mirror:80#u:p@x"},
                      RedactedCase{"https://registry.corvane.io/v2/provider-docs/1",
                                   "https://registry.corvane.io/v2/provider-docs/1"},
                      RedactedCase{"no scheme", "no scheme"}, RedactedCase{"", ""}));

}  // namespace
