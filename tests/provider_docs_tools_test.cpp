// The resolveProviderDocID and getProviderDocs tools: definitions, listings on the v1 and v2
// paths, the overview, documents, and every error text, against the fake registry.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "mcp/catalogue_json.h"
#include "provider_fixtures.h"
#include "provider_test_support.h"
#include "tests/fake_http_sender.h"
#include "tests/golden.h"
#include "tests/run_async.h"
#include "tools/get_provider_docs.h"
#include "tools/resolve_provider_doc_id.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace tools {
namespace {

// Shared by the expected texts for an unknown provider, an unknown version and failures on the v2
// path. These are compared whole, so a change of wording in the tools has to be made here too.
const std::string kGuidance =
    "please check the provider name, provider namespace or the provider version you're looking for, perhaps "
    "the "
    "provider is published under a different namespace or company name";

using provider_test::block;
using provider_test::listingHeader;

// Fits only cases that ask for version 2.4.1, the default of exampleArguments(), since the listing
// header names the version.
std::string exampleHeader(std::string_view type) {
  return listingHeader(type, "quillon", "example", "2.4.1");
}

// Runs a tool's handler to its end and reduces the outcome to the text or the error. A success
// must hold exactly one content item and must not be flagged as an error. These are EXPECT checks
// because gtest's ASSERT macros work only in functions returning void, and the empty case is
// therefore handled before front() is used.
Result<std::string> callTool(const mcp::ToolEntry& entry, json::Object arguments) {
  calls::Call call;
  const mcp::CallToolRequest request{entry.tool.name, std::move(arguments)};
  Result<mcp::ToolResult> result =
      runAsync(entry.handler(mcp::RequestContext{nullptr, nullptr, &call}, request));
  if (!result) return std::move(result).error();
  EXPECT_EQ(result->content.size(), 1u);
  EXPECT_FALSE(result->isError);
  return result->content.empty() ? std::string() : result->content.front().text;
}

// Leaves out providerDataType, so a case that uses these arguments as they are also checks that
// the type defaults to "resources".
json::Object exampleArguments(std::string_view slug, std::string_view version = "2.4.1") {
  return {{"providerName", "example"},
          {"providerNamespace", "quillon"},
          {"serviceSlug", std::string(slug)},
          {"providerVersion", std::string(version)}};
}

// Adds an argument or replaces one that is there. The object is taken by value and returned, so
// calls can be nested to build a case in a single expression.
json::Object with(json::Object arguments, std::string name, json::Value value) {
  arguments[name] = std::move(value);
  return arguments;
}

// `name` must be among the arguments, because the result of find goes to erase without a check.
// That is why the cases below start from a complete set and take away from it.
json::Object without(json::Object arguments, std::string_view name) {
  arguments.erase(arguments.find(name));
  return arguments;
}

// ---- Definitions

TEST(ProviderDocsToolDefinitions, ResolveProviderDocIDIsListedExactly) {
  logging::Logger logger(2, logging::Level::Info);
  // No routes are given because only the tool's definition is read here; the handler is not run.
  FakeRegistryApi registry({}, logger);
  std::string json;
  mcp::appendToolJson(json, resolveProviderDocIDTool(registry.api, logger).tool);
  // The JSON is compared as text, so the order of keys and the wording of descriptions count as
  // well. An intended change to the definition needs the golden file changed with it.
  EXPECT_EQ(json, golden("tools/resolveProviderDocID.json"));
}

TEST(ProviderDocsToolDefinitions, GetProviderDocsIsListedExactly) {
  logging::Logger logger(2, logging::Level::Info);
  FakeRegistryApi registry({}, logger);
  std::string json;
  mcp::appendToolJson(json, getProviderDocsTool(registry.api, logger).tool);
  EXPECT_EQ(json, golden("tools/getProviderDocs.json"));
}

// ---- resolveProviderDocID

struct ToolCase {
  // Becomes part of the gtest name, so it must be unique within its suite and made of letters,
  // digits and underscores.
  std::string label;
  json::Object arguments;
  // Decides which branch the test takes: a value, even an empty one, means success and nullopt
  // means failure. In the failing cases one of the two error fields is filled and the other left
  // empty.
  std::optional<std::string> text;  // the result text, else
  std::string error;                // the whole error text, or
  std::string errorPrefix;          // its fixed beginning (decoder wording is the JSON layer's)
  // The complete list of requests the call may cause. An empty list therefore states that the
  // arguments are refused before the registry is asked.
  std::vector<std::string> requests;
};
// gtest finds this through the type's namespace and prints the label in place of a dump of the
// object's bytes.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.label; }

// The v1 index is addressed by the version itself, whereas the v2 requests use a numeric version
// ID that has to be looked up first.
std::string indexRequest(std::string_view version) {
  return fmt::format("/v1/providers/quillon/example/{}", version);
}
// The first request of each v2 case. Its answer turns the version into the ID used afterwards: in
// these cases 2.4.1 becomes 61001, 2.4.0 becomes 60990 and 5.0.0-beta1 becomes 61500.
const std::string kVersions = "/v2/providers/quillon/example?include=provider-versions";
// `id` is the version ID, not the version, and pages count from 1. The brackets stand unescaped,
// as the requests are expected to be recorded.
std::string page(std::string_view id, std::string_view type, int number) {
  return fmt::format(
      "/v2/"
      "provider-docs?filter[provider-version]={}&filter[category]={}&filter[language]=cvl&page[number]={}",
      id, type, number);
}
// The beginning of each v2 failure; the cases add ": " and the cause, which tells a missing
// version from a failed page or document.
std::string noV2Docs(std::string_view type) {
  return fmt::format("No {} documentation found for provider 'example' in the 'quillon' namespace, {}", type,
                     kGuidance);
}
// The slug is repeated exactly as it was given. The logging test further down expects the same
// text after "Error in ".
std::string noSlugMatch(std::string_view slug) {
  return fmt::format(
      "No documentation found for serviceSlug {}, provide a more relevant serviceSlug if unsure, use the "
      "providerName for its value",
      slug);
}

// One test body serves the three suites V1, Arguments and V2, which differ only in their cases.
class ResolveProviderDocIDTool : public ProviderRegistryTest,
                                 public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ResolveProviderDocIDTool, ListsOrFails) {
  const ToolCase& c = GetParam();
  Result<std::string> got = callTool(resolveProviderDocIDTool(api(), logger()), c.arguments);
  if (c.text) {
    // ASSERT rather than EXPECT, because the next line reads a value that exists only on success.
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, *c.text);
  } else {
    ASSERT_FALSE(got.ok());
    provider_test::expectError(got.error(), c.error, c.errorPrefix);
  }
  // Document fetches are put in order on both sides, so a case does not depend on which of several
  // documents was asked for first. The lists must still agree in content, so an extra or repeated
  // request fails the case.
  EXPECT_EQ(provider_test::withDocumentFetchesSorted(requests()),
            provider_test::withDocumentFetchesSorted(c.requests));
}

// The slug is searched for as plain text in the provider name, an underscore and the document's
// slug. So "le_que" finds "example_queue", "example" finds each cvl document of the category, and
// "a.b" does not list "example_a.b" together with "example_axb". A type such as "Resources" is
// neither corrected nor refused: the index is read, no document has that category, and the answer
// is the usual one for no match. Without a version, an extra request first finds the latest, here
// 2.4.1.
INSTANTIATE_TEST_SUITE_P(
    V1, ResolveProviderDocIDTool,
    ::testing::Values(
        // Case-sensitive; "hcl" documents, other categories and the guide with "bucket" in its slug stay out.
        ToolCase{"SlugInSeveralSlugs",
                 exampleArguments("bucket"),
                 exampleHeader("resources") + block("8894603", "example_bucket", "resources") +
                     block("8894604", "example_bucket_policy", "resources"),
                 "",
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"OtherLetterCase",
                 exampleArguments("Bucket"),
                 exampleHeader("resources") + block("8894605", "example_Bucket_acl", "resources"),
                 "",
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"DotIsLiteral",
                 exampleArguments("a.b"),
                 exampleHeader("resources") + block("8894609", "example_a.b", "resources"),
                 "",
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"ParenthesisIsLiteral",
                 exampleArguments("(x"),
                 exampleHeader("resources") + block("8894611", "example_(x)", "resources"),
                 "",
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"SlugAcrossTheJoint",
                 exampleArguments("le_que"),
                 exampleHeader("resources") + block("8894608", "example_queue", "resources"),
                 "",
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"ProviderNameMatchesEveryCvlDocumentOfTheCategory",
                 exampleArguments("example"),
                 exampleHeader("resources") + block("8894603", "example_bucket", "resources") +
                     block("8894604", "example_bucket_policy", "resources") +
                     block("8894605", "example_Bucket_acl", "resources") +
                     block("8894608", "example_queue", "resources") +
                     block("8894609", "example_a.b", "resources") +
                     block("8894610", "example_axb", "resources") +
                     block("8894611", "example_(x)", "resources"),
                 "",
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"DataSources",
                 with(exampleArguments("bucket"), "providerDataType", "data-sources"),
                 exampleHeader("data-sources") + block("8894607", "example_bucket", "data-sources"),
                 "",
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"EmptyDataTypeMeansResources",
                 with(exampleArguments("queue"), "providerDataType", ""),
                 exampleHeader("resources") + block("8894608", "example_queue", "resources"),
                 "",
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"NonStringDataTypeMeansResources",
                 with(exampleArguments("queue"), "providerDataType", 3),
                 exampleHeader("resources") + block("8894608", "example_queue", "resources"),
                 "",
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"LatestVersionLookedUpFirst",
                 without(exampleArguments("queue"), "providerVersion"),
                 exampleHeader("resources") + block("8894608", "example_queue", "resources"),
                 "",
                 "",
                 {"/v1/providers/quillon/example", indexRequest("2.4.1")}},
        ToolCase{"TypeOutsideTheEnumTakesV1",
                 with(exampleArguments("bucket"), "providerDataType", "Resources"),
                 std::nullopt,
                 noSlugMatch("bucket"),
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"NoSlugMatch",
                 exampleArguments("nothing"),
                 std::nullopt,
                 noSlugMatch("nothing"),
                 "",
                 {indexRequest("2.4.1")}},
        ToolCase{"IndexNotFound",
                 exampleArguments("bucket", "9.9.9"),
                 std::nullopt,
                 "Error getting the \"example\" provider, \n\t\t\t\t\twith version \"9.9.9\" in the quillon "
                 "namespace, " +
                     kGuidance,
                 "",
                 {indexRequest("9.9.9")}},
        ToolCase{"IndexUndecodable",
                 exampleArguments("bucket", "2.4.0"),
                 std::nullopt,
                 "",
                 "unmarshalling provider docs: ",
                 {indexRequest("2.4.0")}}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return info.param.label; });

// Shows the order of the checks. The provider's arguments are settled before the slug, so with
// both missing the name is reported, and with only the version and slug missing the latest version
// is still looked up before the slug is refused. An unknown provider at "latest" is expected to be
// asked for twice. Its message has three tabs after the line break, while the one for an unknown
// version in the V1 suite has five; both are part of the compared text.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ResolveProviderDocIDTool,
    ::testing::Values(ToolCase{"SlugMissing",
                               without(exampleArguments(""), "serviceSlug"),
                               std::nullopt,
                               "serviceSlug is required and must be a string",
                               "",
                               {}},
                      ToolCase{"SlugEmpty",
                               exampleArguments(""),
                               std::nullopt,
                               "serviceSlug is required and must be a string",
                               "",
                               {}},
                      ToolCase{"SlugNotString",
                               with(exampleArguments(""), "serviceSlug", json::Array{"bucket"}),
                               std::nullopt,
                               "serviceSlug is required and must be a string",
                               "",
                               {}},
                      // The provider comes first, even when it costs a registry request.
                      ToolCase{"SlugMissingAfterLatestLookup",
                               without(without(exampleArguments(""), "serviceSlug"), "providerVersion"),
                               std::nullopt,
                               "serviceSlug is required and must be a string",
                               "",
                               {"/v1/providers/quillon/example"}},
                      ToolCase{"NameAndSlugMissing",
                               without(without(exampleArguments(""), "serviceSlug"), "providerName"),
                               std::nullopt,
                               "providerName is required and must be a string",
                               "",
                               {}},
                      ToolCase{"UnknownProvider",
                               with(exampleArguments("bucket", "latest"), "providerName", "missing"),
                               std::nullopt,
                               "Error getting the \"missing\" provider, \n\t\t\twith version \"latest\" in "
                               "the quillon namespace, " +
                                   kGuidance,
                               "",
                               {"/v1/providers/quillon/missing", "/v1/providers/quillon/missing"}}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return info.param.label; });

// Guides, functions and overview take this path. The slug does not filter here but is still
// passed, since the tool requires one. Paging stops at a page without documents, whether its data
// is empty or null. A later failure fails the whole call: when page 2 or document 7999 gives 404,
// nothing from page 1 or document 7001 is returned. An overview without documents succeeds with
// just the title line, whereas an empty guides category is an error.
INSTANTIATE_TEST_SUITE_P(
    V2, ResolveProviderDocIDTool,
    ::testing::Values(
        // No slug filter on this path; every page up to the empty one.
        ToolCase{
            "GuidesFromAllPages",
            with(exampleArguments("unrelated"), "providerDataType", "guides"),
            "# example provider docs\n\n" + exampleHeader("guides") +
                block("7101", "Getting started", "guides") +
                block("7102", "Upgrading to `3.0` | notes", "guides") +
                block("7103", "Authentication", "guides"),
            "",
            "",
            {kVersions, page("61001", "guides", 1), page("61001", "guides", 2), page("61001", "guides", 3)}},
        ToolCase{"FunctionsEndOnNullData",
                 with(exampleArguments("x"), "providerDataType", "functions"),
                 "# example provider docs\n\n" + exampleHeader("functions") +
                     block("7201", "parse_arn", "functions"),
                 "",
                 "",
                 {kVersions, page("61001", "functions", 1), page("61001", "functions", 2)}},
        ToolCase{
            "Overview",
            with(exampleArguments("x"), "providerDataType", "overview"),
            "# example provider docs\n\n# Example Provider\n\nThe example provider manages buckets and "
            "queues.\n"
            "## Authentication\n\nSet `EXAMPLE_TOKEN`.",
            "",
            "",
            {kVersions,
             "/v2/provider-docs?filter[provider-version]=61001&filter[category]=overview&filter[slug]=index",
             "/v2/provider-docs/7001", "/v2/provider-docs/7002"}},
        ToolCase{
            "EmptyOverviewSucceeds",
            with(exampleArguments("x", "5.0.0-beta1"), "providerDataType", "overview"),
            "# example provider docs\n\n",
            "",
            "",
            {kVersions,
             "/v2/"
             "provider-docs?filter[provider-version]=61500&filter[category]=overview&filter[slug]=index"}},
        ToolCase{"EmptyCategory",
                 with(exampleArguments("x", "2.4.0"), "providerDataType", "guides"),
                 std::nullopt,
                 noV2Docs("guides") + ": no guides documentation found for provider version 60990",
                 "",
                 {kVersions, page("60990", "guides", 1)}},
        ToolCase{"PageFails",
                 with(exampleArguments("x", "2.4.0"), "providerDataType", "functions"),
                 std::nullopt,
                 noV2Docs("functions") + ": calling paginated registry API (page 2): error: 404 Not Found",
                 "",
                 {kVersions, page("60990", "functions", 1), page("60990", "functions", 2)}},
        ToolCase{"PageUndecodable",
                 with(exampleArguments("x", "5.0.0-beta1"), "providerDataType", "guides"),
                 std::nullopt,
                 "",
                 noV2Docs("guides") + ": unmarshalling page 1: ",
                 {kVersions, page("61500", "guides", 1)}},
        ToolCase{"VersionNotListed",
                 with(exampleArguments("x", "9.9.9"), "providerDataType", "guides"),
                 std::nullopt,
                 noV2Docs("guides") + ": getting provider version ID: provider version 9.9.9 not found",
                 "",
                 {kVersions}},
        ToolCase{
            "OverviewDocumentFails",
            with(exampleArguments("x", "2.4.0"), "providerDataType", "overview"),
            std::nullopt,
            noV2Docs("overview") +
                ": getting provider resource docs looping: Error getting provider resource docs : error: 404 "
                "Not Found",
            "",
            {kVersions,
             "/v2/provider-docs?filter[provider-version]=60990&filter[category]=overview&filter[slug]=index",
             "/v2/provider-docs/7001", "/v2/provider-docs/7999"}}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return info.param.label; });

using ResolveProviderDocIDLog = ProviderRegistryTest;

// Covers a failure after a registry request and one in the arguments: both are logged, in the
// order of the calls. ElementsAre also rules out further error entries, so each failure is logged
// once.
TEST_F(ResolveProviderDocIDLog, FailuresAreLoggedAtErrorLevel) {
  mcp::ToolEntry tool = resolveProviderDocIDTool(api(), logger());
  ASSERT_FALSE(callTool(tool, exampleArguments("nothing")).ok());
  ASSERT_FALSE(callTool(tool, exampleArguments("")).ok());
  EXPECT_THAT(logEntries(logging::Level::Error),
              ElementsAre(errorEntry("Error in " + noSlugMatch("nothing")),
                          errorEntry("Error in serviceSlug is required and must be a string")));
}

// ---- A big provider's index, generated

class LargeProviderIndex : public ProviderRegistryTest {
 protected:
  // A multiple of 200, the length after which the generated slugs repeat, so each service and kind
  // pair occurs 25 times. The lower bound in the last test of this fixture depends on it too.
  static constexpr size_t kDocuments = 5000;

  // directory() and routes() have to be static: they run to produce the base class's arguments,
  // before any part of this object exists.
  LargeProviderIndex() : ProviderRegistryTest(routes(), FakeRegistry::Options{.fixturesDir = directory()}) {}

  // The generated index is written once per test program and removed when it ends.
  struct GeneratedIndex {
    // `dir` has its initializer below and is therefore ready when this body runs. The stream is a
    // temporary that closes at the end of the statement, so the file is complete before the fake
    // registry can read it.
    GeneratedIndex() {
      std::ofstream(dir.file("index.json"))
          << provider_fixtures::largeProviderDocsIndex("bigcloud", kDocuments);
    }
    TemporaryDirectory dir{"provider-index"};
  };
  static std::string directory() {
    // Created at the first call and shared by the tests of this fixture, although gtest builds a
    // new fixture object for each test.
    static const GeneratedIndex index;
    return index.dir.path().string();
  }
  static std::string routes() {
    // Called for its effect: the index is written before a route names it, whichever of the
    // constructor's arguments is evaluated first.
    directory();
    // The file name is relative to the fixtures directory passed beside it. Provider and version
    // must agree with arguments() and with the header expected in the listing test.
    return "/v1/providers/quillon/bigcloud/5.31.0 file=index.json\n";
  }
  static json::Object arguments(std::string_view slug) {
    return {{"providerName", "bigcloud"},
            {"providerNamespace", "quillon"},
            {"serviceSlug", std::string(slug)},
            {"providerVersion", "5.31.0"}};
  }
};

TEST_F(LargeProviderIndex, ListsEveryMatchInIndexOrder) {
  Result<std::string> got =
      callTool(resolveProviderDocIDTool(api(), logger()), arguments("compute_instance"));
  ASSERT_TRUE(got.ok()) << got.error().text;
  // Slugs are built from 20 services by 10 kinds, so every 200th document is a compute_instance.
  std::string expected = listingHeader("resources", "quillon", "bigcloud", "5.31.0");
  // Visits 0, 200 and so on up to 4800, which gives 25 blocks with the IDs 9000000 to 9004800. The
  // generator must make each of these a cvl document in "resources", because all of them are
  // expected in the listing.
  for (size_t i = 0; i < kDocuments; i += 200) {
    expected +=
        block(std::to_string(9000000 + i), "bigcloud_" + provider_fixtures::largeIndexSlug(i), "resources");
  }
  EXPECT_EQ(*got, expected);
}

// The slug is the provider's name, which is part of each joined text, so only category and
// language still narrow the listing.
TEST_F(LargeProviderIndex, NoLimitOnTheNumberOfMatches) {
  Result<std::string> got = callTool(resolveProviderDocIDTool(api(), logger()), arguments("bigcloud"));
  ASSERT_TRUE(got.ok()) << got.error().text;
  size_t expected = 0;
  // Counts with the same generator functions that describe the index, so the expected number
  // follows when the generated mix changes.
  for (size_t i = 0; i < kDocuments; ++i) {
    if (provider_fixtures::largeIndexCategory(i) == "resources" &&
        provider_fixtures::largeIndexLanguage(i) == "cvl") {
      ++expected;
    }
  }
  size_t blocks = 0;
  // Counts the occurrences of the field's label; going on from `at + 1` keeps the search from
  // finding the same one again.
  for (size_t at = got->find("- providerDocID: "); at != std::string::npos;
       at = got->find("- providerDocID: ", at + 1)) {
    ++blocks;
  }
  // The header names the field once.
  EXPECT_EQ(blocks - 1, expected);
  // Guards the test itself: if the generator made only a few matching documents, the comparison
  // above could pass without showing that long listings are complete.
  EXPECT_GT(expected, 2500u);
}

// ---- getProviderDocs

struct DocCase {
  std::string label;
  json::Object arguments;
  // An empty string is still a value: the NoContent case expects success with empty text, not an
  // error.
  std::optional<std::string> text;
  std::string error;
  std::string errorPrefix;
  std::vector<std::string> requests;
  // How many error entries the call may log. It stands last with a default of 0, so successful
  // cases can leave it out.
  size_t errorLines = 0;
};
void PrintTo(const DocCase& c, std::ostream* os) { *os << c.label; }

class GetProviderDocsTool : public ProviderRegistryTest, public ::testing::WithParamInterface<DocCase> {};

// Follows the same pattern as ListsOrFails and adds the log check, which looks at the number of
// error entries and not at their text.
TEST_P(GetProviderDocsTool, ReturnsContentOrFails) {
  const DocCase& c = GetParam();
  Result<std::string> got = callTool(getProviderDocsTool(api(), logger()), c.arguments);
  if (c.text) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, *c.text);
  } else {
    ASSERT_FALSE(got.ok());
    provider_test::expectError(got.error(), c.error, c.errorPrefix);
  }
  EXPECT_EQ(provider_test::withDocumentFetchesSorted(requests()),
            provider_test::withDocumentFetchesSorted(c.requests));
  // Checked for successes too, so content that was fetched without trouble must not leave an error
  // entry.
  EXPECT_EQ(logEntries(logging::Level::Error).size(), c.errorLines);
}

// Stands between the ID and the cause, as in "Error fetching provider-docs/7999", this advice,
// then ": error: 404 Not Found".
const std::string kFetchAdvice =
    ", please make sure providerDocID is valid and the resolveProviderDocID tool has run prior";

// Content comes back as stored, with its front matter and the characters "<", "|" and "&"
// unescaped. Failed fetches and undecodable answers log one error each. Refused arguments log
// none, unlike in resolveProviderDocID, and cause no request; a number is refused even when its
// digits form a known ID. In SpacesKept the blanks are sent as %20 in the request path but stand
// as plain blanks in the error text.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetProviderDocsTool,
    ::testing::Values(
        DocCase{"ContentUnchanged",
                {{"providerDocID", "8894603"}},
                "---\nsubcategory: \"Storage\"\n---\n\n# example_bucket\n\nUse `size < 10` for small | cheap "
                "buckets & "
                "tests.\n",
                "",
                "",
                {"/v2/provider-docs/8894603"}},
        DocCase{"NoContent", {{"providerDocID", "8894699"}}, "", "", "", {"/v2/provider-docs/8894699"}},
        DocCase{"UnknownID",
                {{"providerDocID", "7999"}},
                std::nullopt,
                "Error fetching provider-docs/7999" + kFetchAdvice + ": error: 404 Not Found",
                "",
                {"/v2/provider-docs/7999"},
                1},
        DocCase{"Undecodable",
                {{"providerDocID", "8894697"}},
                std::nullopt,
                "",
                "error unmarshalling provider-docs/8894697: ",
                {"/v2/provider-docs/8894697"},
                1},
        DocCase{"WrongFieldType",
                {{"providerDocID", "8894698"}},
                std::nullopt,
                "",
                "error unmarshalling provider-docs/8894698: ",
                {"/v2/provider-docs/8894698"},
                1},
        // Spaces are kept: the registry is asked for an ID with blanks, which it does not know.
        DocCase{"SpacesKept",
                {{"providerDocID", " 8894603 "}},
                std::nullopt,
                "Error fetching provider-docs/ 8894603 " + kFetchAdvice + ": error: 404 Not Found",
                "",
                {"/v2/provider-docs/%208894603%20"},
                1},
        DocCase{"Missing", {}, std::nullopt, "providerDocID is required and must be a string", "", {}, 0},
        DocCase{"Empty",
                {{"providerDocID", ""}},
                std::nullopt,
                "providerDocID is required and must be a string",
                "",
                {},
                0},
        DocCase{"Number",
                {{"providerDocID", 8894603}},
                std::nullopt,
                "providerDocID is required and must be a string",
                "",
                {},
                0}),
    [](const ::testing::TestParamInfo<DocCase>& info) { return info.param.label; });

}  // namespace
}  // namespace tools
