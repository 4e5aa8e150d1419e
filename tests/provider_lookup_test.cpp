// Provider lookups against the fake registry: which provider a tool call means (latest version,
// fallback namespace), version IDs, overview and single documents; and the pure helpers.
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
#include "mcp/tool_binding.h"
#include "provider_test_support.h"
#include "registry/provider_resolution.h"
#include "registry/registry_api.h"
#include "render/provider_docs.h"
#include "resources/provider_uri.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace registry {
namespace {

constexpr std::string_view kGuidance = "check the names";

TEST(ProviderVersionFormat, WholeTextMatch) {
  struct Case {
    std::string_view version;
    bool valid;
  };
  const Case cases[] = {
      {"1.2.3", true},
      {"v1.2.3", true},
      {"10.20.30-beta2", true},
      {"0.0.0-RC1", true},
      {"v5.0.0", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3-beta.1", false},
      {"V1.2.3", false},
      {"latest", false},
      {"", false},
      {"1.2.3\n", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.3-", false},
      {"1.2.3-rc_1", false},
      {"vv1.2.3", false},
      {"1..3", false},
      {".1.2.3", false},
      {"1.2.x", false},
      {"1.2.3-b\xc3\xa9ta", false},
      {"\xd9\xa1.2.3", false},
      {"v", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidProviderVersionFormat(c.version), c.valid) << '"' << c.version << '"';
  }
}

TEST(ContainsSlug, LiteralCaseSensitiveSubstring) {
  struct Case {
    std::string_view candidate;
    std::string_view slug;
    bool contained;
  };
  const Case cases[] = {
      {"bucket_policy", "bucket", true},
      {"bucket_policy", "policy", true},
      {"Bucket_acl", "bucket", false},
      {"bucket", "Bucket", false},
      {"a.b", "a.b", true},
      {"axb", "a.b", false},
      {"(x)", "(x", true},
      {"x", "(x", false},
      {"a+b", "a+", true},
      {"aab", "a+b", false},
      {"example_queue", "le_que", true},
      {"queue", "queue_", false},
      {"[ab]", "[ab]", true},
      {"a", "[ab]", false},
      {"^start$", "^start$", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render::containsSlug(c.candidate, c.slug), c.contained) << c.candidate << " / " << c.slug;
  }
}

TEST(ProviderDataType, OnlyGuidesFunctionsAndOverviewAreV2) {
  for (std::string_view type : {"guides", "functions", "overview"})
    EXPECT_TRUE(isV2ProviderDataType(type)) << type;
  for (std::string_view type : {"resources", "data-sources", "Guides", "overview ", "", "Overview"}) {
    EXPECT_FALSE(isV2ProviderDataType(type)) << type;
  }
}

TEST(ExtractProviderNameAndVersion, TakesPiecesZeroTwoAndFour) {
  struct Case {
    std::string_view uri;
    std::string namespace_, name, version;
  };
  const Case cases[] = {
      {"registry://providers/quillon/name/example/version/2.4.1", "quillon", "example", "2.4.1"},
      {"registry://providers/acme/name/rocket/version/latest", "acme", "rocket", "latest"},
      {"registry://providers//name//version/", "", "", ""},
      {"registry://providers/qu%69llon/name/ex%2Dample/version/v1", "quillon", "ex-ample", "v1"},
      {"registry://providers/a%2Fb/name/100%25/version/1%zz", "a/b", "100%", "1%zz"},
      {"registry://providers/a/b/c/d/e/f/g", "a", "c", "e"},
      // Without the prefix the URI is split whole.
      {"quillon/name/example/version/1.0.0", "quillon", "example", "1.0.0"},
      {"registry://providers/quillon/name", "quillon", "", ""},
  };
  for (const Case& c : cases) {
    ProviderCoordinates got = resources::extractProviderNameAndVersion(c.uri);
    EXPECT_EQ(got.namespace_, c.namespace_) << c.uri;
    EXPECT_EQ(got.name, c.name) << c.uri;
    EXPECT_EQ(got.version, c.version) << c.uri;
  }
}

// ---- resolveProviderDetails

// The provider arguments of a call decoded as the resolveProviderDocID tool binds them, then resolved.
Result<ProviderCoordinates> resolveFromArguments(const json::Object& arguments, const RegistryApi& api,
                                                 logging::Logger& logger) {
  struct Args {
    std::string name, namespace_, version;
  } args;
  const mcp::Parameter<Args> parameters[] = {
      mcp::stringParameter("providerName", &Args::name, {}),
      mcp::stringParameter("providerNamespace", &Args::namespace_, {}),
      mcp::anyValueAsTextParameter("providerVersion", &Args::version, {})};
  for (const mcp::Parameter<Args>& parameter : parameters) {
    auto it = arguments.find(parameter.name);
    EXPECT_TRUE(parameter.decode(it == arguments.end() ? nullptr : &it->second, args));
  }
  return resolveProviderDetails({args.name, args.namespace_, args.version}, api, kGuidance, logger);
}

const std::string kNotFoundQuillon =
    "Error getting the \"missing\" provider, \n\t\t\twith version \"\" in the quillon namespace, check the "
    "names";

struct ResolveCase {
  std::string label;
  json::Object arguments;
  std::optional<ProviderCoordinates> expected;  // else `error`
  std::string error;
  std::vector<std::string> requests;
  std::string errorPrefix = {};  // when set, the error's fixed beginning instead of `error`
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.label; }

class ResolveProviderDetails : public ProviderRegistryTest,
                               public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveProviderDetails, ResolvesOrFails) {
  const ResolveCase& c = GetParam();
  Result<ProviderCoordinates> got = resolveFromArguments(c.arguments, api(), logger());
  if (c.expected) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->namespace_, c.expected->namespace_);
    EXPECT_EQ(got->name, c.expected->name);
    EXPECT_EQ(got->version, c.expected->version);
  } else {
    ASSERT_FALSE(got.ok());
    provider_test::expectError(got.error(), c.error, c.errorPrefix);
  }
  EXPECT_EQ(provider_test::withDocumentFetchesSorted(requests()),
            provider_test::withDocumentFetchesSorted(c.requests));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveProviderDetails,
    ::testing::Values(
        ResolveCase{"NameMissing",
                    {{"providerNamespace", "quillon"}},
                    std::nullopt,
                    "providerName is required and must be a string",
                    {}},
        ResolveCase{"NameNotString",
                    {{"providerName", 7}},
                    std::nullopt,
                    "providerName is required and must be a string",
                    {}},
        ResolveCase{"NameEmpty",
                    {{"providerName", ""}, {"providerVersion", "1.2.3"}},
                    std::nullopt,
                    "providerName is required and must be a string",
                    {}},
        ResolveCase{"ValidVersionNeedsNoRequest",
                    {{"providerName", "example"}, {"providerVersion", "1.2.3"}},
                    ProviderCoordinates{"quillon", "example", "1.2.3"},
                    "",
                    {}},
        ResolveCase{
            "VersionKeepsItsV",
            {{"providerName", "rocket"}, {"providerNamespace", "acme"}, {"providerVersion", "v4.0.0"}},
            ProviderCoordinates{"acme", "rocket", "v4.0.0"},
            "",
            {}},
        ResolveCase{
            "LatestInNamedNamespace",
            {{"providerName", "rocket"}, {"providerNamespace", "acme"}, {"providerVersion", "latest"}},
            ProviderCoordinates{"acme", "rocket", "3.1.0"},
            "",
            {"/v1/providers/acme/rocket"}},
        ResolveCase{"InvalidVersionLooksUpLatest",
                    {{"providerName", "rocket"}, {"providerNamespace", "acme"}, {"providerVersion", "1.2"}},
                    ProviderCoordinates{"acme", "rocket", "3.1.0"},
                    "",
                    {"/v1/providers/acme/rocket"}},
        ResolveCase{"NonStringNamespaceCountsAsMissing",
                    {{"providerName", "example"}, {"providerNamespace", true}},
                    ProviderCoordinates{"quillon", "example", "2.4.1"},
                    "",
                    {"/v1/providers/quillon/example"}},
        ResolveCase{"FallsBackToQuillon",
                    {{"providerName", "example"}, {"providerNamespace", "acme"}},
                    ProviderCoordinates{"quillon", "example", "2.4.1"},
                    "",
                    {"/v1/providers/acme/example", "/v1/providers/quillon/example"}},
        ResolveCase{"UndecodableFirstAnswerStillFallsBack",
                    {{"providerName", "broken"}, {"providerNamespace", "acme"}},
                    std::nullopt,
                    "Error getting the \"broken\" provider, \n\t\t\twith version \"\" in the \"acme\" or the "
                    "\"quillon\" namespace, check the names",
                    {"/v1/providers/acme/broken", "/v1/providers/quillon/broken"}},
        ResolveCase{"VersionlessAnswersGiveEmptyVersion",
                    {{"providerName", "drafts"}, {"providerNamespace", "acme"}},
                    ProviderCoordinates{"quillon", "drafts", ""},
                    "",
                    {"/v1/providers/acme/drafts", "/v1/providers/quillon/drafts"}},
        ResolveCase{
            "BothFailInOtherNamespace",
            {{"providerName", "missing"}, {"providerNamespace", "acme"}, {"providerVersion", "latest"}},
            std::nullopt,
            "Error getting the \"missing\" provider, \n\t\t\twith version \"latest\" in the \"acme\" or "
            "the \"quillon\" namespace, check the names",
            {"/v1/providers/acme/missing", "/v1/providers/quillon/missing"}},
        ResolveCase{"BothFailWithoutNamespaceAsksQuillonTwice",
                    {{"providerName", "missing"}},
                    std::nullopt,
                    kNotFoundQuillon,
                    {"/v1/providers/quillon/missing", "/v1/providers/quillon/missing"}},
        ResolveCase{
            "NonStringVersionShownAsJson",
            {{"providerName", "missing"}, {"providerNamespace", "quillon"}, {"providerVersion", 5}},
            std::nullopt,
            "Error getting the \"missing\" provider, \n\t\t\twith version \"5\" in the quillon namespace, "
            "check the names",
            {"/v1/providers/quillon/missing", "/v1/providers/quillon/missing"}},
        ResolveCase{"BooleanVersionShownAsJson",
                    {{"providerName", "missing"}, {"providerVersion", true}},
                    std::nullopt,
                    "Error getting the \"missing\" provider, \n\t\t\twith version \"true\" in the quillon "
                    "namespace, check the names",
                    {"/v1/providers/quillon/missing", "/v1/providers/quillon/missing"}},
        // Only a 404 of the last lookup means the provider is not there; any other failure is named.
        ResolveCase{"ServerErrorOfTheFallbackIsNamed",
                    {{"providerName", "outage"}, {"providerNamespace", "acme"}},
                    std::nullopt,
                    "latest provider version API request: error: 503 Service Unavailable",
                    {"/v1/providers/acme/outage", "/v1/providers/quillon/outage"}},
        ResolveCase{"ServerErrorOfTheFirstLookupThenNotFound",
                    {{"providerName", "flaky"}, {"providerNamespace", "acme"}},
                    std::nullopt,
                    "Error getting the \"flaky\" provider, \n\t\t\twith version \"\" in the \"acme\" or the "
                    "\"quillon\" namespace, check the names",
                    {"/v1/providers/acme/flaky", "/v1/providers/quillon/flaky"}},
        ResolveCase{"UndecodableAnswersAreNamed",
                    {{"providerName", "garbled"}, {"providerNamespace", "acme"}},
                    std::nullopt,
                    "",
                    {"/v1/providers/acme/garbled", "/v1/providers/quillon/garbled"},
                    "provider versions request unmarshalling: "},
        ResolveCase{"DroppedConnectionIsNamed",
                    {{"providerName", "dropped"}},
                    std::nullopt,
                    "",
                    {"/v1/providers/quillon/dropped", "/v1/providers/quillon/dropped"},
                    "latest provider version API request: "}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return info.param.label; });

using ProviderLookupLog = ProviderRegistryTest;

TEST_F(ProviderLookupLog, MissingNamespaceLogsEmptyQuotes) {
  json::Object arguments{{"providerName", "example"}, {"providerVersion", "1.2.3"}};
  ASSERT_TRUE(resolveFromArguments(arguments, api(), logger()).ok());
  EXPECT_THAT(logEntries(),
              ElementsAre(debugEntry(
                  "Error getting latest provider version in \"\" namespace, trying the quillon namespace")));
}

TEST_F(ProviderLookupLog, FallbackLogsTheFailedFirstLookup) {
  json::Object arguments{{"providerName", "example"}, {"providerNamespace", "acme"}};
  ASSERT_TRUE(resolveFromArguments(arguments, api(), logger()).ok());
  EXPECT_THAT(
      logEntries(logging::Level::Error),
      ElementsAre(errorEntry("Error in latest provider version API request: latest provider version API "
                             "request: error: 404 Not Found")));
  const auto debug = logEntries(logging::Level::Debug);
  EXPECT_NE(
      std::find(debug.begin(), debug.end(),
                debugEntry("Error getting latest provider version in acme namespace: latest provider version "
                           "API request: error: 404 Not Found")),
      debug.end());
  EXPECT_EQ(debug.back(), debugEntry("Fetched latest provider version: 2.4.1"));
}

TEST_F(ProviderLookupLog, RegistryFailureIsLoggedOnceByEachLookup) {
  json::Object arguments{{"providerName", "outage"}};
  Result<ProviderCoordinates> got = resolveFromArguments(arguments, api(), logger());
  ASSERT_FALSE(got.ok());
  const std::string lookupFailure = "Error in latest provider version API request: " + got.error().text;
  EXPECT_THAT(logEntries(logging::Level::Error),
              ElementsAre(errorEntry(lookupFailure), errorEntry(lookupFailure)));
}

TEST_F(ProviderLookupLog, BothFailingLogsThreeErrors) {
  json::Object arguments{{"providerName", "missing"}, {"providerNamespace", "acme"}};
  Result<ProviderCoordinates> got = resolveFromArguments(arguments, api(), logger());
  ASSERT_FALSE(got.ok());
  const std::string lookupFailure =
      "Error in latest provider version API request: latest provider version API request: error: 404 Not "
      "Found";
  EXPECT_THAT(logEntries(logging::Level::Error),
              ElementsAre(errorEntry(lookupFailure), errorEntry(lookupFailure),
                          errorEntry("Error in " + got.error().text)));
}

// ---- The other lookups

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
