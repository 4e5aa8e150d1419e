// Which provider a tool call means (latest version, fallback namespace, the not-found error),
// against an in-process registry; and the pure helpers of the provider lookups.
#include "registry/provider_resolution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/call.h"
#include "json/value.h"
#include "mcp/tool_binding.h"
#include "registry/registry_api.h"
#include "render/provider_docs.h"
#include "resources/provider_uri.h"
#include "tests/captured_log.h"
#include "tests/expect_error.h"
#include "tests/fake_http_sender.h"
#include "tests/run_async.h"

using ::testing::ElementsAre;

namespace registry {
namespace {

// The answers the resolution cases need: found, found without a version, undecodable, failing
// otherwise than with 404, or not answered at all. Any other provider is not there (404).
FakeHttpSender::Answers resolutionAnswers() {
  // The body breaks off after the attributes key, so the request itself succeeds and the failure
  // comes from decoding.
  const FakeHttpSender::Answer undecodable{.body = R"({"data": [{"id": "1", "attributes": )"};
  // The keys are whole request targets. The namespaces differ on purpose: outage fails with 503
  // only in quillon and flaky only in acme, so their other lookup gets a 404. That separates a
  // server error in the last lookup from one in the first. drafts and garbled answer alike in
  // both, so the fallback meets the same trouble again.
  return {{"/v1/providers/quillon/example", testdataAnswer("providers/latest_example.json")},
          {"/v1/providers/acme/rocket", testdataAnswer("providers/latest_rocket.json")},
          {"/v1/providers/quillon/drafts", testdataAnswer("providers/latest_noversion.json")},
          {"/v1/providers/acme/drafts", testdataAnswer("providers/latest_noversion.json")},
          {"/v1/providers/acme/broken", undecodable},
          {"/v1/providers/quillon/outage", {.status = 503}},
          {"/v1/providers/acme/flaky", {.status = 503}},
          {"/v1/providers/quillon/garbled", undecodable},
          {"/v1/providers/acme/garbled", undecodable},
          {"/v1/providers/quillon/dropped", {.dropped = true}}};
}

class InProcessRegistryTest : public CapturedLogTest {
 protected:
  const RegistryApi& api() const { return registry_.api; }
  // The targets in the order they were sent. The resolution tests compare them unsorted, because
  // the order of the two namespaces is part of what they check.
  std::vector<std::string> requests() const { return registry_.sender.targets(); }

  // The base class is constructed before this member, so the log behind logger() exists by the
  // time the registry receives it.
  FakeRegistryApi registry_{resolutionAnswers(), log_.logger()};
};

// The closing words of the not-found message, handed to the resolution by the caller. The expected
// errors below spell them out again and must change with this text.
constexpr std::string_view kGuidance = "check the names";

// Accepted are an optional lower-case v, three numbers separated by dots and an optional hyphen
// with ASCII letters and digits after it. The whole text must fit.
TEST(ProviderVersionFormat, WholeTextMatch) {
  struct Case {
    std::string_view version;
    bool valid;
  };
  // Several refusals differ from a valid version by one character. A trailing newline is among
  // them because some pattern matchers let an end anchor match before it. The escaped bytes lie
  // outside ASCII and must count neither as letters nor as digits.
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
  // The message puts the version in quotes, so that an empty text or a surrounding blank can be
  // seen in a failure.
  for (const Case& c : cases) {
    EXPECT_EQ(isValidProviderVersionFormat(c.version), c.valid) << '"' << c.version << '"';
  }
}

// Slugs full of pattern characters show that the slug is compared as plain text. As a regular
// expression, "a.b" would match "axb" and "a+b" would match "aab", and "(x" would not even be a
// valid pattern.
TEST(ContainsSlug, LiteralCaseSensitiveSubstring) {
  struct Case {
    std::string_view candidate;
    std::string_view slug;
    bool contained;
  };
  // The match may sit at the start, at the end or in the middle, as "le_que" does in
  // "example_queue". A slug longer than the candidate, such as "queue_" for "queue", is not
  // contained.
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
  // The match is exact: a capital letter or a trailing blank is enough to make a type count as not
  // v2, and so is an empty text.
  for (std::string_view type : {"resources", "data-sources", "Guides", "overview ", "", "Overview"}) {
    EXPECT_FALSE(isV2ProviderDataType(type)) << type;
  }
}

TEST(ExtractProviderNameAndVersion, TakesPiecesZeroTwoAndFour) {
  struct Case {
    std::string_view uri;
    std::string namespace_, name, version;
  };
  // Splitting comes before percent-decoding: a%2Fb stays one piece and becomes a/b, where decoding
  // first would shift the later pieces. An invalid escape such as %zz is kept as it stands, and a
  // piece that is absent gives an empty text.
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
  // Holds the decoded arguments as plain strings that start empty, so the resolution sees no
  // difference between an argument left out and an empty one.
  struct Args {
    std::string name, namespace_, version;
  } args;
  // The bindings differ in how they treat other JSON types. A namespace of true counts as missing,
  // whereas a version of 5 or true is turned into the text "5" or "true" and shows up in the error
  // message.
  const mcp::Parameter<Args> parameters[] = {
      mcp::stringParameter("providerName", &Args::name, {}),
      mcp::stringParameter("providerNamespace", &Args::namespace_, {}),
      mcp::anyValueAsTextParameter("providerVersion", &Args::version, {})};
  // Goes through the parameters and not the arguments, so an absent one is decoded too, from a
  // null pointer.
  for (const mcp::Parameter<Args>& parameter : parameters) {
    auto it = arguments.find(parameter.name);
    // Decoding must succeed even for a providerName of 7; the error about the required name then
    // comes from the resolution. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(parameter.decode(it == arguments.end() ? nullptr : &it->second, args));
  }
  calls::Call call;
  // The resolution runs to its end inside this statement, while call and args still exist, so
  // references to these locals stay valid during the run.
  return runAsync(
      resolveProviderDetails(call, {args.name, args.namespace_, args.version}, api, kGuidance, logger));
}

// The version is empty in this text because the case passes none. The line break and the tabs
// belong to the message and are compared exactly.
const std::string kNotFoundQuillon =
    "Error getting the \"missing\" provider, \n\t\t\twith version \"\" in the quillon namespace, check the "
    "names";

struct ResolveCase {
  std::string label;
  // The raw JSON arguments, not yet decoded, so that a case can leave one out or give it a wrong
  // type.
  json::Object arguments;
  std::optional<ProviderCoordinates> expected;  // else `error`
  std::string error;
  // Compared in order and in full. An empty list therefore states that the case is settled without
  // asking the registry.
  std::vector<std::string> requests;
  // Declared last with a default, so the cases that know the whole error text can leave it out.
  std::string errorPrefix = {};  // when set, the error's fixed beginning instead of `error`
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.label; }

class ResolveProviderDetails : public InProcessRegistryTest,
                               public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveProviderDetails, ResolvesOrFails) {
  const ResolveCase& c = GetParam();
  Result<ProviderCoordinates> got = resolveFromArguments(c.arguments, api(), logger());
  // The coordinates are compared one field at a time, so a failure names the field that differs.
  if (c.expected) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->namespace_, c.expected->namespace_);
    EXPECT_EQ(got->name, c.expected->name);
    EXPECT_EQ(got->version, c.expected->version);
  } else {
    ASSERT_FALSE(got.ok());
    provider_test::expectError(got.error(), c.error, c.errorPrefix);
  }
  // Checked after both outcomes: a resolution that gives the right answer still fails here if it
  // sent a superfluous or a missing request.
  EXPECT_EQ(requests(), c.requests);
}

// The cases follow the order of decisions. An empty name ends it, and a well-formed version is
// returned as given without a request. Otherwise the latest version is looked up in the named
// namespace, or in quillon if there is none, and a failure or an empty version leads to a second
// lookup in quillon. That second lookup is sent even when the first was to quillon as well, hence
// the doubled requests.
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

using ProviderResolutionLog = InProcessRegistryTest;

// The version is well formed, so no lookup runs and adds entries of its own. ElementsAre over the
// whole log then proves that this debug line is the only one, with the absent namespace shown as
// empty quotes.
TEST_F(ProviderResolutionLog, MissingNamespaceLogsEmptyQuotes) {
  json::Object arguments{{"providerName", "example"}, {"providerVersion", "1.2.3"}};
  ASSERT_TRUE(resolveFromArguments(arguments, api(), logger()).ok());
  EXPECT_THAT(logEntries(),
              ElementsAre(debugEntry(
                  "Error getting latest provider version in \"\" namespace, trying the quillon namespace")));
}

// acme/example gets a 404 and quillon/example answers 2.4.1. The resolution succeeds, yet the
// failed first lookup must leave exactly one Error entry.
TEST_F(ProviderResolutionLog, FallbackLogsTheFailedFirstLookup) {
  json::Object arguments{{"providerName", "example"}, {"providerNamespace", "acme"}};
  ASSERT_TRUE(resolveFromArguments(arguments, api(), logger()).ok());
  EXPECT_THAT(
      logEntries(logging::Level::Error),
      ElementsAre(errorEntry("Error in latest provider version API request: latest provider version API "
                             "request: error: 404 Not Found")));
  const auto debug = logEntries(logging::Level::Debug);
  // Searched for anywhere among the debug entries, because its exact place does not matter; only
  // the entry about the fetched version is tied to the end.
  EXPECT_NE(
      std::find(debug.begin(), debug.end(),
                debugEntry("Error getting latest provider version in acme namespace: latest provider version "
                           "API request: error: 404 Not Found")),
      debug.end());
  EXPECT_EQ(debug.back(), debugEntry("Fetched latest provider version: 2.4.1"));
}

// Without a namespace both lookups go to quillon and both get the 503. Two entries, not three,
// show that the resolution passes this error on without logging it once more.
TEST_F(ProviderResolutionLog, RegistryFailureIsLoggedOnceByEachLookup) {
  json::Object arguments{{"providerName", "outage"}};
  Result<ProviderCoordinates> got = resolveFromArguments(arguments, api(), logger());
  ASSERT_FALSE(got.ok());
  // The returned error is the lookup's own text unchanged, so the expected log entry can be built
  // from it.
  const std::string lookupFailure = "Error in latest provider version API request: " + got.error().text;
  EXPECT_THAT(logEntries(logging::Level::Error),
              ElementsAre(errorEntry(lookupFailure), errorEntry(lookupFailure)));
}

// Both namespaces answer 404, which gives two identical entries from the lookups. Unlike the 503
// case, the resolution then makes its own not-found error and logs it as the third entry.
TEST_F(ProviderResolutionLog, BothFailingLogsThreeErrors) {
  json::Object arguments{{"providerName", "missing"}, {"providerNamespace", "acme"}};
  Result<ProviderCoordinates> got = resolveFromArguments(arguments, api(), logger());
  ASSERT_FALSE(got.ok());
  const std::string lookupFailure =
      "Error in latest provider version API request: latest provider version API request: error: 404 Not "
      "Found";
  // The order counts too: the resolution's entry has to come after those of the two lookups it
  // sums up.
  EXPECT_THAT(logEntries(logging::Level::Error),
              ElementsAre(errorEntry(lookupFailure), errorEntry(lookupFailure),
                          errorEntry("Error in " + got.error().text)));
}

}  // namespace
}  // namespace registry
