// Provider lookups against the fake registry: latest versions, version IDs, overview and single
// documents, the overview's documents fetched side by side.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider_test_support.h"
#include "registry/registry_api.h"

using ::testing::ElementsAre;

namespace registry {
namespace {

using ProviderLookupLog = ProviderRegistryTest;

// ---- Lookups

struct LookupCase {
  std::string label;
  std::function<Result<std::string>(const RegistryApi&)> call;
  std::optional<std::string> text;  // expected result, else
  std::string error;                // the whole error text, or
  std::string errorPrefix;          // its fixed beginning (decoder wording is the JSON layer's)
  std::vector<std::string> requests;
  size_t errorLines = 0;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.label; }

class ProviderLookups : public ProviderRegistryTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ProviderLookups, AnswerOrError) {
  const LookupCase& c = GetParam();
  Result<std::string> got = c.call(api());
  if (c.text) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, *c.text);
  } else {
    ASSERT_FALSE(got.ok());
    provider_test::expectError(got.error(), c.error, c.errorPrefix);
  }
  EXPECT_EQ(provider_test::withDocumentFetchesSorted(requests()),
            provider_test::withDocumentFetchesSorted(c.requests));
  EXPECT_EQ(logEntries(logging::Level::Error).size(), c.errorLines);
}

auto latest(std::string_view ns, std::string_view name) {
  return [=](const RegistryApi& api) { return api.getLatestProviderVersion(ns, name); };
}
auto versionID(std::string_view ns, std::string_view name, std::string_view version) {
  return [=](const RegistryApi& api) { return api.getProviderVersionID(ns, name, version); };
}
auto overview(std::string_view id) {
  return [=](const RegistryApi& api) { return api.getProviderOverviewDocs(id); };
}
auto document(std::string_view id) {
  return [=](const RegistryApi& api) { return api.getProviderResourceDocs(id); };
}

const std::string kOverviewQuery =
    "/v2/provider-docs?filter[provider-version]={}&filter[category]=overview&filter[slug]=index";

std::string overviewQuery(std::string_view id) { return fmt::format(fmt::runtime(kOverviewQuery), id); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderLookups,
    ::testing::Values(
        LookupCase{"LatestVersion", latest("acme", "rocket"), "3.1.0", "", "", {"/v1/providers/acme/rocket"}},
        LookupCase{"LatestWithoutVersion",
                   latest("quillon", "drafts"),
                   "",
                   "",
                   "",
                   {"/v1/providers/quillon/drafts"}},
        LookupCase{"LatestNotFound",
                   latest("acme", "missing"),
                   std::nullopt,
                   "latest provider version API request: error: 404 Not Found",
                   "",
                   {"/v1/providers/acme/missing"},
                   1},
        LookupCase{"LatestUndecodable",
                   latest("acme", "broken"),
                   std::nullopt,
                   "",
                   "provider versions request unmarshalling: ",
                   {"/v1/providers/acme/broken"},
                   1},
        LookupCase{"VersionID",
                   versionID("quillon", "example", "2.4.1"),
                   "61001",
                   "",
                   "",
                   {"/v2/providers/quillon/example?include=provider-versions"}},
        LookupCase{"VersionIDFirstMatchWinsWhateverItsType",
                   versionID("quillon", "example", "5.0.0"),
                   "61600",
                   "",
                   "",
                   {"/v2/providers/quillon/example?include=provider-versions"}},
        LookupCase{"VersionIDIsExact",
                   versionID("quillon", "example", "v2.4.1"),
                   std::nullopt,
                   "provider version v2.4.1 not found",
                   "",
                   {"/v2/providers/quillon/example?include=provider-versions"},
                   0},
        LookupCase{"VersionIDRequestFails",
                   versionID("acme", "missing", "1.0.0"),
                   std::nullopt,
                   "provider version ID request: error: 404 Not Found",
                   "",
                   {"/v2/providers/acme/missing?include=provider-versions"},
                   1},
        LookupCase{"VersionIDUndecodable",
                   versionID("acme", "broken", "1.0.0"),
                   std::nullopt,
                   "",
                   "provider version ID request unmarshalling: ",
                   {"/v2/providers/acme/broken?include=provider-versions"},
                   1},
        LookupCase{"OverviewJoinsContents",
                   overview("61001"),
                   "# Example Provider\n\nThe example provider manages buckets and queues.\n## "
                   "Authentication\n\nSet "
                   "`EXAMPLE_TOKEN`.",
                   "",
                   "",
                   {overviewQuery("61001"), "/v2/provider-docs/7001", "/v2/provider-docs/7002"}},
        LookupCase{"OverviewEmpty", overview("61500"), "", "", "", {overviewQuery("61500")}},
        LookupCase{
            "OverviewSecondDocumentFails",
            overview("60990"),
            std::nullopt,
            "getting provider resource docs looping: Error getting provider resource docs : error: 404 Not "
            "Found",
            "",
            {overviewQuery("60990"), "/v2/provider-docs/7001", "/v2/provider-docs/7999"},
            2},
        LookupCase{"OverviewQueryFails",
                   overview("404404"),
                   std::nullopt,
                   "getting provider docs overview: error: 404 Not Found",
                   "",
                   {overviewQuery("404404")},
                   1},
        LookupCase{"OverviewUndecodable",
                   overview("61600"),
                   std::nullopt,
                   "",
                   "getting provider docs request unmarshalling: ",
                   {overviewQuery("61600")},
                   1},
        LookupCase{"Document",
                   document("7002"),
                   "## Authentication\n\nSet `EXAMPLE_TOKEN`.",
                   "",
                   "",
                   {"/v2/provider-docs/7002"}},
        LookupCase{"DocumentWithoutContent", document("8894699"), "", "", "", {"/v2/provider-docs/8894699"}},
        LookupCase{"DocumentNotFound",
                   document("7999"),
                   std::nullopt,
                   "Error getting provider resource docs : error: 404 Not Found",
                   "",
                   {"/v2/provider-docs/7999"},
                   1},
        LookupCase{"DocumentUndecodable",
                   document("8894697"),
                   std::nullopt,
                   "",
                   "Error unmarshalling provider resource docs: ",
                   {"/v2/provider-docs/8894697"},
                   1},
        LookupCase{"DocumentWrongFieldType",
                   document("8894698"),
                   std::nullopt,
                   "",
                   "Error unmarshalling provider resource docs: ",
                   {"/v2/provider-docs/8894698"},
                   1}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.label; });

TEST_F(ProviderLookupLog, LatestVersionIsLoggedAtDebugLevel) {
  ASSERT_TRUE(api().getLatestProviderVersion("acme", "rocket").ok());
  EXPECT_EQ(logEntries(logging::Level::Debug).back(), debugEntry("Fetched latest provider version: 3.1.0"));
}

}  // namespace
// An overview of four documents, two of them slow, and one whose slow first document fails after
// a fast second one has failed too.
class OverviewFetches : public ProviderRegistryTest {
 protected:
  static std::string routes() {
    auto listing = [](std::vector<std::string_view> ids) {
      std::string body = R"({"data":[)";
      for (size_t i = 0; i < ids.size(); ++i) {
        body +=
            fmt::format(R"({}{{"type":"provider-docs","id":"{}","attributes":{{"category":"overview"}}}})",
                        i ? "," : "", ids[i]);
      }
      return body + "]}";
    };
    return overviewQuery("1") + " body=" + listing({"7001", "slow-a", "slow-b", "7002"}) + "\n" +
           overviewQuery("2") + " body=" + listing({"slow-missing", "broken"}) + "\n" +
           "/v2/provider-docs/7001 file=providers/doc_7001.json\n"
           "/v2/provider-docs/7002 file=providers/doc_7002.json\n"
           "/v2/provider-docs/slow-a delay=700 file=providers/doc_7002.json\n"
           "/v2/provider-docs/slow-b delay=700 file=providers/doc_7001.json\n"
           "/v2/provider-docs/slow-missing delay=300 status=404\n"
           "/v2/provider-docs/broken status=500\n";
  }
  OverviewFetches() : ProviderRegistryTest(routes()) {}
};

TEST_F(OverviewFetches, DocumentsAreFetchedTogetherAndJoinedInListOrder) {
  Result<std::string> first = api().getProviderResourceDocs("7001");
  Result<std::string> second = api().getProviderResourceDocs("7002");
  ASSERT_TRUE(first && second);
  auto started = std::chrono::steady_clock::now();
  Result<std::string> joined = api().getProviderOverviewDocs("1");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(joined) << joined.error().text;
  EXPECT_EQ(*joined, *first + *second + *first + *second);
  EXPECT_LT(took, std::chrono::milliseconds(1300));  // one after the other: at least 1400 ms
}

TEST_F(OverviewFetches, TheFirstFailureInListOrderDecides) {
  Result<std::string> joined = api().getProviderOverviewDocs("2");
  ASSERT_FALSE(joined);
  EXPECT_EQ(
      joined.error().text,
      "getting provider resource docs looping: Error getting provider resource docs : error: 404 Not Found");
}

}  // namespace registry
