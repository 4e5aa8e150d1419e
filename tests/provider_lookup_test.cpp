// Provider lookups against the fake registry: latest versions, version IDs, overview and single
// documents, the overview's documents fetched side by side on the call's loop.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/call.h"
#include "common/limits.h"
#include "json/value.h"
#include "provider_test_support.h"
#include "registry/registry_api.h"
#include "tests/run_async.h"

using ::testing::ElementsAre;

namespace registry {
namespace {

using ProviderLookupLog = ProviderRegistryTest;

// ---- Lookups

struct LookupCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores, or GoogleTest refuses the suite.
  std::string label;
  // The registry and the call are passed in when the test runs, because the parameters are built
  // before any fixture exists.
  std::function<Async<Result<std::string>>(const RegistryApi&, const calls::Call&)> lookup;
  // An empty string here still means success, as in LatestWithoutVersion; only nullopt selects the
  // error branch of the test.
  std::optional<std::string> text;  // expected result, else
  std::string error;                // the whole error text, or
  std::string errorPrefix;          // its fixed beginning (decoder wording is the JSON layer's)
  // The targets expected at the registry; the order of single document fetches does not count,
  // since both sides are sorted before they are compared.
  std::vector<std::string> requests;
  // How many Error entries the lookup leaves in the log. A failure may leave none:
  // VersionIDIsExact gets a good answer that merely lacks the version, so it expects 0.
  size_t errorLines = 0;
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.label; }

class ProviderLookups : public ProviderRegistryTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ProviderLookups, AnswerOrError) {
  const LookupCase& c = GetParam();
  calls::Call call;
  // The lookup is run to its end here, while the call it refers to is still alive on this stack
  // frame.
  Result<std::string> got = runAsync(c.lookup(api(), call));
  if (c.text) {
    // ASSERT leaves the test on failure, so the next line does not dereference a result that holds
    // an error.
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, *c.text);
  } else {
    ASSERT_FALSE(got.ok());
    provider_test::expectError(got.error(), c.error, c.errorPrefix);
  }
  // Documents of an overview are fetched side by side and may reach the registry in any order, so
  // an unsorted comparison would pass or fail by chance.
  EXPECT_EQ(provider_test::withDocumentFetchesSorted(requests()),
            provider_test::withDocumentFetchesSorted(c.requests));
  // Runs for successes too, whose cases leave errorLines at 0: a lookup that succeeds must log no
  // error.
  EXPECT_EQ(logEntries(logging::Level::Error).size(), c.errorLines);
}

// Each names string literals, which outlive the lookups.
auto latest(std::string_view ns, std::string_view name) {
  // The capture copies the views, not the characters, so a temporary std::string passed to this
  // helper would leave the stored lookup with dangling text.
  return [=](const RegistryApi& api, const calls::Call& call) {
    return api.getLatestProviderVersion(call, ns, name);
  };
}
auto versionID(std::string_view ns, std::string_view name, std::string_view version) {
  return [=](const RegistryApi& api, const calls::Call& call) {
    return api.getProviderVersionID(call, ns, name, version);
  };
}
auto overview(std::string_view id) {
  return
      [=](const RegistryApi& api, const calls::Call& call) { return api.getProviderOverviewDocs(call, id); };
}
auto document(std::string_view id) {
  return
      [=](const RegistryApi& api, const calls::Call& call) { return api.getProviderResourceDocs(call, id); };
}

// The one placeholder takes the provider version ID: 61001 gives a target that begins
// /v2/provider-docs?filter[provider-version]=61001 and goes on with the two fixed filters.
const std::string kOverviewQuery =
    "/v2/provider-docs?filter[provider-version]={}&filter[category]=overview&filter[slug]=index";

// The pattern is a std::string and no constant expression, so fmt cannot check it while compiling;
// fmt::runtime moves that check to the call, where a bad pattern throws.
std::string overviewQuery(std::string_view id) { return fmt::format(fmt::runtime(kOverviewQuery), id); }

// Errors nest, and so do their log entries. A missing document alone gives its own text and one
// Error entry; inside an overview the same text follows "getting provider resource docs looping: "
// and two entries are expected. Cases with an errorPrefix leave error empty, because the end of
// the message is the decoder's.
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

// Only the last debug entry is compared, so the lookup may log other debug lines before it but
// none after it.
TEST_F(ProviderLookupLog, LatestVersionIsLoggedAtDebugLevel) {
  calls::Call call;
  ASSERT_TRUE(runAsync(api().getLatestProviderVersion(call, "acme", "rocket")).ok());
  EXPECT_EQ(logEntries(logging::Level::Debug).back(), debugEntry("Fetched latest provider version: 3.1.0"));
}

}  // namespace
// An overview of four documents, two of them slow; one whose slow first document fails after a
// fast second one has failed too; one of more documents than are fetched at once; and one whose
// documents never come.
class OverviewFetches : public ProviderRegistryTest {
 protected:
  // Makes the JSON answer to an overview query. The ids go in unescaped, so they must hold no
  // quotes or backslashes. The result has no line break, which matters because routes() puts it on
  // a single line. No ids give {"data":[]}.
  static std::string listing(const std::vector<std::string>& ids) {
    std::string body = R"({"data":[)";
    for (size_t i = 0; i < ids.size(); ++i) {
      // Doubled braces come out as single ones. The first placeholder is the separator: empty for
      // i = 0, a comma before each later entry, so the array has no trailing comma.
      body += fmt::format(R"({}{{"type":"provider-docs","id":"{}","attributes":{{"category":"overview"}}}})",
                          i ? "," : "", ids[i]);
    }
    return body + "]}";
  }
  // Counts from zero: numbered("stuck-", 3) gives stuck-0, stuck-1 and stuck-2.
  static std::vector<std::string> numbered(std::string_view prefix, size_t count) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(fmt::format("{}{}", prefix, i));
    return ids;
  }
  // One route per line. The two prefix lines cover all the ids made by numbered(), so wave-0 to
  // the last wave document share one answer. The slow documents swap files, slow-a serving 7002's
  // text and slow-b 7001's, which lets the joined text show the order it was built in.
  static std::string routes() {
    return overviewQuery("1") + " body=" + listing({"7001", "slow-a", "slow-b", "7002"}) + "\n" +
           overviewQuery("2") + " body=" + listing({"slow-missing", "broken"}) + "\n" + overviewQuery("3") +
           " body=" + listing(numbered("wave-", kMoreThanAtOnce)) + "\n" + overviewQuery("4") +
           " body=" + listing(numbered("stuck-", 3)) + "\n" +
           "/v2/provider-docs/7001 file=providers/doc_7001.json\n"
           "/v2/provider-docs/7002 file=providers/doc_7002.json\n"
           "/v2/provider-docs/slow-a delay=700 file=providers/doc_7002.json\n"
           "/v2/provider-docs/slow-b delay=700 file=providers/doc_7001.json\n"
           "/v2/provider-docs/slow-missing delay=300 status=404\n"
           "/v2/provider-docs/broken status=500\n"
           "/v2/provider-docs/wave- prefix delay=500 file=providers/doc_7002.json\n"
           "/v2/provider-docs/stuck- prefix hang\n";
  }
  // One more than the limit is the smallest count that forces a second round. Derived from the
  // limit, it follows when the limit changes, but the time bounds of the test that uses it do not.
  static constexpr size_t kMoreThanAtOnce = limits::kMaxOverviewFetches + 1;

  // routes() runs before the base class and the members are constructed, so it has to stay static
  // and must not touch fixture state.
  OverviewFetches() : ProviderRegistryTest(routes()) {}

  Result<std::string> document(std::string_view id) {
    return runAsync(api().getProviderResourceDocs(call_, id));
  }
  Result<std::string> overview(std::string_view id) {
    return runAsync(api().getProviderOverviewDocs(call_, id));
  }

  // A member and not a local, so that another thread can stop the very call that overview() is
  // waiting on.
  calls::Call call_;
};

TEST_F(OverviewFetches, DocumentsAreFetchedTogetherAndJoinedInListOrder) {
  // Both texts are fetched before the clock starts, so these requests do not count towards the
  // measured time.
  Result<std::string> first = document("7001");
  Result<std::string> second = document("7002");
  ASSERT_TRUE(first && second);
  auto started = std::chrono::steady_clock::now();
  Result<std::string> joined = overview("1");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(joined) << joined.error().text;
  // The list is 7001, slow-a, slow-b, 7002, which by the routes' files is first, second, first,
  // second. Joining in order of arrival would put 7002's own document ahead of the slow ones and
  // give another text. Nothing is inserted between documents.
  EXPECT_EQ(*joined, *first + *second + *first + *second);
  EXPECT_LT(took, std::chrono::milliseconds(1300));  // one after the other: at least 1400 ms
}

// The second document answers 500 at once, the first 404 only after 300 ms. Expecting the 404
// shows that the place in the list picks the error, not the time of failure.
TEST_F(OverviewFetches, TheFirstFailureInListOrderDecides) {
  Result<std::string> joined = overview("2");
  ASSERT_FALSE(joined);
  EXPECT_EQ(
      joined.error().text,
      "getting provider resource docs looping: Error getting provider resource docs : error: 404 Not Found");
}

TEST_F(OverviewFetches, AtMostTheLimitAreFetchedAtOnce) {
  auto started = std::chrono::steady_clock::now();
  Result<std::string> joined = overview("3");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(joined) << joined.error().text;
  Result<std::string> one = document("7002");
  ASSERT_TRUE(one);
  std::string expected;
  // Each wave document is served from the file of 7002, so the expected text is that document
  // repeated nine times under a limit of eight.
  for (size_t i = 0; i < kMoreThanAtOnce; ++i) expected += *one;
  EXPECT_EQ(*joined, expected);
  // Eight at once, then the ninth: two rounds of 500 ms; all at once would be one, one after the
  // other nine.
  EXPECT_GE(took, std::chrono::milliseconds(990));
  // Lies between two rounds, about 1000 ms, and nine fetches in turn, about 4500 ms, with room for
  // a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// Every fetch under way ends with the call's stop, and the overview fails with the first one.
TEST_F(OverviewFetches, AStopEndsEveryFetchAtOnce) {
  // The jthread joins when the test body ends, so the captured fixture outlives the thread even if
  // an assertion returns early.
  std::jthread stopper([this] {
    // Gives the overview query time to be answered and the three document fetches time to start,
    // so that the stop meets them under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    call_.stop(calls::StopReason::Cancelled);
  });
  auto started = std::chrono::steady_clock::now();
  Result<std::string> joined = overview("4");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(joined);
  // All three fetches are stopped together, yet the message must name stuck-0, the first in the
  // list.
  EXPECT_EQ(joined.error().text,
            "getting provider resource docs looping: Error getting provider resource docs : Get \"" +
                fake_.baseUrl() + "/v2/provider-docs/stuck-0\": request cancelled");
  // The clock starts after the thread does, so slightly less than 400 ms may be measured; the
  // bound leaves 10 ms for that.
  EXPECT_GE(took, std::chrono::milliseconds(390));
  // The stuck documents are never answered, so a return this soon after 400 ms can only come from
  // the stop.
  EXPECT_LT(took, std::chrono::milliseconds(900));
  std::vector<std::string> fetched = requests();
  // The overview query goes to /v2/provider-docs? and does not match the prefix. Three matches
  // mean that each stuck document was requested once, side by side, before the stop.
  EXPECT_EQ(
      std::count_if(fetched.begin(), fetched.end(),
                    [](const std::string& target) { return target.starts_with("/v2/provider-docs/stuck-"); }),
      3);
}

}  // namespace registry
