// The provider details resource template and the official and partner provider list resources:
// registration, reads against the fake registry, their debug lines and every error text.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mcp/catalogue_json.h"
#include "mcp/server.h"
#include "provider_test_support.h"
#include "resources/provider_details.h"
#include "resources/provider_lists.h"
#include "resources/provider_uri.h"
#include "tests/fake_http_sender.h"
#include "tests/run_async.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using ::testing::StartsWith;

namespace resources {
namespace {

constexpr std::string_view kTemplate = "registry://providers/{namespace}/name/{name}/version/{version}";
const std::string kExampleOverview =
    "# Example Provider\n\nThe example provider manages buckets and queues.\n## Authentication\n\nSet "
    "`EXAMPLE_TOKEN`.";

// Builds the listing target that follows the version lookup. It is compared as plain text with
// what the fake recorded, so the order of the filters and the unescaped brackets are part of the
// expectation.
std::string overviewQuery(std::string_view id) {
  return fmt::format(
      "/v2/provider-docs?filter[provider-version]={}&filter[category]=overview&filter[slug]=index", id);
}
// What reading 2.4.1 of quillon/example costs, in order: the version listing turns 2.4.1 into id
// 61001, the query finds the overview documents of that id, and 7001 and 7002 are fetched. Reads
// of the latest version put one /v1 lookup in front, which the cases add with concat.
const std::vector<std::string> kExampleOverviewRequests = {
    "/v2/providers/quillon/example?include=provider-versions", overviewQuery("61001"),
    "/v2/provider-docs/7001", "/v2/provider-docs/7002"};
// Unlike the list above, this one starts with the /v1 lookup of the latest version: rocket is read
// through the tier lists, which resolve a provider's latest version before its overview.
const std::vector<std::string> kRocketRequests = {"/v1/providers/acme/rocket",
                                                  "/v2/providers/acme/rocket?include=provider-versions",
                                                  overviewQuery("83100"), "/v2/provider-docs/7301"};

// `first` is taken by value and extended in place, so the shared request lists passed in stay as
// they are. Calls nest to chain three runs of requests.
std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// ---- Registration

TEST(ProviderResourceRegistration, TemplateAndListsAreOffered) {
  logging::Logger logger(2, logging::Level::Info);
  FakeRegistryApi registry({}, logger);
  mcp::ProtocolServer server("test", "0.0.0");
  registerResources(server, registry.api, logger);
  registerResourceTemplates(server, registry.api, logger);

  // Joining the JSON of all registered templates before comparing checks their number too: an
  // extra template would make the string longer. The resources below are checked in the same way,
  // order included.
  std::string templates;
  for (const mcp::ResourceTemplate& t : server.templatesByName()) mcp::appendTemplateJson(templates, t);
  EXPECT_EQ(templates,
            R"({"uriTemplate":"registry://providers/{namespace}/name/{name}/version/{version}",)"
            R"("name":"Provider details","description":"Describes details for a Corvane provider",)"
            R"("mimeType":"text/markdown"})");

  std::string resources;
  for (const mcp::Resource& r : server.resourcesByName()) mcp::appendResourceJson(resources, r);
  EXPECT_EQ(resources, R"({"uri":"registry://providersproviders/official","name":"Official Providers list",)"
                       R"("description":"Official Providers list","mimeType":"text/markdown"})"
                       R"({"uri":"registry://providersproviders/partner","name":"Partner Providers list",)"
                       R"("description":"Partner Providers list","mimeType":"text/markdown"})");
}

// A matched URI's variables are the pieces the list resources read from the URIs they build: the
// template's handler reads the variables.
TEST(ProviderResourceRegistration, TemplateMatchesOnlyFullProviderURIs) {
  logging::Logger logger(2, logging::Level::Info);
  FakeRegistryApi registry({}, logger);
  mcp::ProtocolServer server("test", "0.0.0");
  registerResourceTemplates(server, registry.api, logger);
  // All of these must match, even with every variable empty. The escapes test that the matcher and
  // extractProviderNameAndVersion decode alike: qu%69llon is quillon, ex%2Dample is ex-ample, and
  // the slash in a%2Fb must not split the segment.
  for (std::string_view uri :
       {"registry://providers/quillon/name/example/version/latest", "registry://providers//name//version/",
        "registry://providers/qu%69llon/name/example/version/5.0.0-beta1",
        "registry://providers/qu%69llon/name/ex%2Dample/version/v1",
        "registry://providers/a%2Fb/name/100%25/version/1.0.0",
        "registry://providers/a,b/name/x%2Cy/version/1.0.0"}) {
    json::Object variables;
    ASSERT_TRUE(server.matchTemplate(std::string(uri), variables).has_value()) << uri;
    // A variable is held as an array of strings, so a value with a comma may come as several
    // elements. Joining them with a comma gives `a,b` back in either case, ready to compare with
    // the extracted text.
    auto joined = [&](const std::string& name) {
      std::vector<std::string> values;
      for (const json::Value& value : *variables.at(name).asArray()) values.push_back(*value.asString());
      return fmt::format("{}", fmt::join(values, ","));
    };
    registry::ProviderCoordinates read = extractProviderNameAndVersion(uri);
    EXPECT_EQ(joined("namespace"), read.namespace_) << uri;
    EXPECT_EQ(joined("name"), read.name) << uri;
    EXPECT_EQ(joined("version"), read.version) << uri;
  }
  // Near misses that must stay unmatched: a URI that stops after the name, a list resource's own
  // URI, `title` where the template says `name`, and one segment too many.
  for (std::string_view uri :
       {"registry://providers/quillon/name/example", "registry://providersproviders/official",
        "registry://providers/quillon/title/example/version/1.0.0",
        "registry://providers/quillon/name/example/version/1.0.0/extra"}) {
    json::Object arguments;
    EXPECT_FALSE(server.matchTemplate(std::string(uri), arguments).has_value()) << uri;
  }
}

// ---- Template reads

struct ReadCase {
  std::string label;
  std::string uri;
  std::optional<std::string> text;  // else `error`
  std::string error;
  // Compared after success and failure alike, so a failing case also fixes how far the read got
  // before it stopped.
  std::vector<std::string> requests;
  bool missing = false;  // the error says the provider or version is not there
};
// googletest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure message would show the bytes of the struct instead of the label.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

// Serves the parameterised cases and, under an alias further down, plain TEST_F tests. Those have
// no parameter, so nothing in the fixture itself may call GetParam().
class ProviderTemplateRead : public ProviderRegistryTest, public ::testing::WithParamInterface<ReadCase> {
 protected:
  // Does a server's part of a read: matches the URI, then passes the handler the variables that
  // came out. A URI without a match comes back as an error, so the calling test fails with a
  // readable text and `entry` is not dereferenced while empty.
  Result<std::vector<mcp::ResourceTextItem>> read(const std::string& uri) {
    mcp::ProtocolServer server("test", "0.0.0");
    server.registerTemplate(
        providerResourceTemplate(api(), std::string(kTemplate), "Provider details", logger()));
    // The variables as the server matches them for the URI.
    json::Object variables;
    std::optional<mcp::TemplateEntry> entry = server.matchTemplate(uri, variables);
    if (!entry) return makeError("no template matches " + uri);
    // The handler gets a pointer to this call, so it has to live until runAsync has driven the
    // coroutine to its end. The same holds for `entry`, which owns the handler.
    calls::Call call;
    const mcp::ReadResourceRequest request{uri, std::move(variables)};
    return runAsync(entry->handler(mcp::RequestContext{nullptr, nullptr, &call}, request));
  }
};

TEST_P(ProviderTemplateRead, ReadsOverviewOrFails) {
  const ReadCase& c = GetParam();
  Result<std::vector<mcp::ResourceTextItem>> got = read(c.uri);
  // The optional decides, not its content: PreReleaseWithoutOverview sets an empty string and so
  // expects a successful read with an empty text.
  if (c.text) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().uri, c.uri);
    EXPECT_EQ(got->front().mimeType, "text/markdown");
    EXPECT_EQ(got->front().text, *c.text);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.error);
    // Being missing is a property apart from the text. OverviewFails ends in `404 Not Found` like
    // the others but is expected not to count as missing, because the provider and its version do
    // exist.
    EXPECT_EQ(isMissing(got.error()), c.missing);
  }
  // Sorting both sides lets 7001 and 7002 reach the fake in either order, while the order of the
  // remaining requests is still checked.
  EXPECT_EQ(provider_test::withDocumentFetchesSorted(requests()),
            provider_test::withDocumentFetchesSorted(c.requests));
}

// The failing template cases all begin with this. A list read that fails in the same place does
// not carry it: compare TemplateHandlerFails below.
const std::string kReadFailed = "Provider Resource: error getting provider details: ";

// The version text picks the path. `latest`, an empty version and `1.2` first ask /v1 for the
// latest version, which is 2.4.1; 2.4.1, 5.0.0-beta1, 9.9.9 and v5.0.0 go straight to the version
// listing, where v5.0.0 is looked up with its v and not found. In OverviewFails document 7001
// answers, as it does elsewhere, so 7999 is the one that fails; both fetches are still recorded,
// and the whole read fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderTemplateRead,
    ::testing::Values(
        ReadCase{"Latest", "registry://providers/quillon/name/example/version/latest", kExampleOverview, "",
                 concat({"/v1/providers/quillon/example"}, kExampleOverviewRequests)},
        ReadCase{"EmptyVersion", "registry://providers/quillon/name/example/version/", kExampleOverview, "",
                 concat({"/v1/providers/quillon/example"}, kExampleOverviewRequests)},
        ReadCase{"NotThreeNumbers", "registry://providers/quillon/name/example/version/1.2", kExampleOverview,
                 "", concat({"/v1/providers/quillon/example"}, kExampleOverviewRequests)},
        ReadCase{"ExactVersion", "registry://providers/quillon/name/example/version/2.4.1", kExampleOverview,
                 "", kExampleOverviewRequests},
        ReadCase{"PreReleaseWithoutOverview",
                 "registry://providers/quillon/name/example/version/5.0.0-beta1",
                 "",
                 "",
                 {"/v2/providers/quillon/example?include=provider-versions", overviewQuery("61500")}},
        ReadCase{"PercentEscapesDecoded",
                 "registry://providers/qu%69llon/name/example/version/latest",
                 kExampleOverview,
                 "",
                 {"/v1/providers/quillon/example", "/v2/providers/quillon/example?include=provider-versions",
                  overviewQuery("61001"), "/v2/provider-docs/7001", "/v2/provider-docs/7002"}},
        ReadCase{"LeadingVKept",
                 "registry://providers/quillon/name/example/version/v5.0.0",
                 std::nullopt,
                 kReadFailed + "getting provider details: provider version v5.0.0 not found",
                 {"/v2/providers/quillon/example?include=provider-versions"},
                 true},
        ReadCase{"VersionNotListed",
                 "registry://providers/quillon/name/example/version/9.9.9",
                 std::nullopt,
                 kReadFailed + "getting provider details: provider version 9.9.9 not found",
                 {"/v2/providers/quillon/example?include=provider-versions"},
                 true},
        ReadCase{
            "EmptyVariables",
            "registry://providers//name//version/",
            std::nullopt,
            kReadFailed +
                "Provider Resource: error getting / latest provider version: latest provider version API "
                "request: error: 404 Not Found",
            {"/v1/providers//"},
            true},
        ReadCase{"LatestLookupFails",
                 "registry://providers/acme/name/missing/version/latest",
                 std::nullopt,
                 kReadFailed + "Provider Resource: error getting acme/missing latest provider version: "
                               "latest provider version "
                               "API request: error: 404 Not Found",
                 {"/v1/providers/acme/missing"},
                 true},
        ReadCase{"VersionListingFails",
                 "registry://providers/acme/name/missing/version/1.0.0",
                 std::nullopt,
                 kReadFailed + "getting provider details: provider version ID request: error: 404 Not Found",
                 {"/v2/providers/acme/missing?include=provider-versions"},
                 true},
        ReadCase{
            "OverviewFails",
            "registry://providers/quillon/name/example/version/2.4.0",
            std::nullopt,
            kReadFailed +
                "getting provider details: getting provider resource docs looping: Error getting provider "
                "resource docs : error: 404 Not Found",
            {"/v2/providers/quillon/example?include=provider-versions", overviewQuery("60990"),
             "/v2/provider-docs/7001", "/v2/provider-docs/7999"}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.label; });

using ProviderTemplateReadLog = ProviderTemplateRead;

// The alias puts this test and the next under a suite name of their own, apart from the
// parameterised cases.
TEST_F(ProviderTemplateReadLog, DebugLinesInOrder) {
  const std::string uri = "registry://providers/quillon/name/example/version/latest";
  const std::string resolved = "registry://providers/quillon/name/example/version/2.4.1";
  ASSERT_TRUE(read(uri).ok());
  // The fake's address is known only at run time, so the expected entry is put together from its
  // base URL.
  auto requested = [&](std::string_view target) {
    return debugEntry(fmt::format("Requested URL: {}{}", fake_.baseUrl(), target));
  };
  const std::string ok = debugEntry("Response status: 200 OK");
  // The two overview documents are fetched side by side: their four lines may interleave.
  std::vector<std::string> entries = logEntries();
  // Twelve entries in fixed order plus two for each of the two documents make 16. It must be an
  // ASSERT: with fewer entries the iterators below would run past the end.
  ASSERT_EQ(entries.size(), 16u);
  // Entries 0 to 10 precede the document fetches, 11 to 14 belong to them and 15 closes the read.
  // Cutting out the middle four leaves a list whose order can be checked exactly.
  std::vector<std::string> documentLines(entries.begin() + 11, entries.begin() + 15);
  entries.erase(entries.begin() + 11, entries.begin() + 15);
  EXPECT_THAT(documentLines, ::testing::UnorderedElementsAre(requested("/v2/provider-docs/7001"), ok,
                                                             requested("/v2/provider-docs/7002"), ok));
  EXPECT_THAT(
      entries,
      ElementsAre(debugEntry("Provider resource template - resourceURI: " + uri),
                  debugEntry("Extracted namespace: quillon, name: example, version: latest"),
                  requested("/v1/providers/quillon/example"), ok,
                  debugEntry("Fetched latest provider version: 2.4.1"),
                  debugEntry("Provider resource template - providerVersionUri: " + resolved),
                  requested("/v2/providers/quillon/example?include=provider-versions"), ok,
                  debugEntry("Provider resource template - Provider version id providerVersionID: 61001, "
                             "providerVersionUri: " +
                             resolved),
                  requested(overviewQuery("61001")), ok,
                  debugEntry("Provider resource template - Provider docs providerVersionID: 61001")));
}

TEST_F(ProviderTemplateReadLog, FailedIDLookupLogsEmptyIDThenBothContexts) {
  const std::string uri = "registry://providers/quillon/name/example/version/v5.0.0";
  ASSERT_FALSE(read(uri).ok());
  const std::vector<std::string> debug = logEntries(logging::Level::Debug);
  ASSERT_FALSE(debug.empty());
  // The line with the version id is written although the lookup failed, which leaves nothing
  // between `providerVersionID: ` and the comma. It is also the last debug entry: no overview is
  // asked for afterwards.
  EXPECT_EQ(debug.back(), debugEntry("Provider resource template - Provider version id providerVersionID: , "
                                     "providerVersionUri: " +
                                     uri));
  // Both layers that wrap the error log it, the inner one first. A context shows twice in an entry
  // because the entry names it and then quotes an error text that already begins with it.
  EXPECT_THAT(
      logEntries(logging::Level::Error),
      ElementsAre(errorEntry("Error in getting provider details: getting provider details: provider version "
                             "v5.0.0 not found"),
                  errorEntry("Error in Provider Resource: error getting provider details: Provider Resource: "
                             "error getting provider details: getting provider details: provider version "
                             "v5.0.0 not found")));
}

// ---- Provider list reads

struct Item {
  std::string uri;
  std::string text;
};

struct ListCase {
  std::string label;
  std::string tier;
  std::optional<std::vector<Item>> items;  // else `error`, or an error starting with `errorPrefix`
  std::string error;
  // Set, with `error` left empty, where the text ends in the decoder's own reason, whose wording
  // is not fixed here.
  std::string errorPrefix;
  std::vector<std::string> requests;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

// Calls the handler of a list entry directly, with no server in between, since no variables have
// to be matched.
class ProviderListRead : public ProviderRegistryTest, public ::testing::WithParamInterface<ListCase> {
 protected:
  Result<std::vector<mcp::ResourceTextItem>> read(const std::string& tier) {
    mcp::FixedResourceEntry entry =
        providerResource(api(), "registry://providersproviders/" + tier, tier + " list", tier, logger());
    calls::Call call;
    // The handler must take its tier from providerResource and not from the request: this URI
    // names no tier, and the cases still expect that tier's providers.
    const mcp::ReadResourceRequest request{"ignored://uri", {}};
    return runAsync(entry.handler(mcp::RequestContext{nullptr, nullptr, &call}, request));
  }
};

TEST_P(ProviderListRead, ReadsEveryProviderOrNothing) {
  const ListCase& c = GetParam();
  Result<std::vector<mcp::ResourceTextItem>> got = read(c.tier);
  // EmptyTier holds an empty vector, which is a set optional: a tier without providers is a
  // success with no items, not an error.
  if (c.items) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    // The loop below indexes both lists by the size of one, so a difference in size has to end the
    // test here.
    ASSERT_EQ(got->size(), c.items->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].uri, (*c.items)[i].uri);
      EXPECT_EQ((*got)[i].mimeType, "text/markdown");
      EXPECT_EQ((*got)[i].text, (*c.items)[i].text);
    }
  } else {
    ASSERT_FALSE(got.ok());
    provider_test::expectError(got.error(), c.error, c.errorPrefix);
  }
  EXPECT_EQ(provider_test::withDocumentFetchesSorted(requests()),
            provider_test::withDocumentFetchesSorted(c.requests));
}

// An item's URI is the template's URI with the latest version filled in, and its text puts a
// heading with the provider's name in front of the overview that a template read returns.
const Item kExampleItem{"registry://providers/quillon/name/example/version/2.4.1",
                        "# example Provider \n\n " + kExampleOverview};
const Item kRocketItem{"registry://providers/acme/name/rocket/version/3.1.0",
                       "# rocket Provider \n\n Rocket launches things."};

// The recorded requests show that providers are read one after another: all of rocket's come
// before the first for the next provider. A failure ends the walk and drops what was read, so
// after the failed lookup of acme/gone nothing more is asked and rocket's finished item is not
// returned. For quillon/stale the latest version, 1.0.0, is found and it is the version listing
// that fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderListRead,
    ::testing::Values(
        // The answer announces a second page; only the first is read.
        ListCase{"TwoProvidersInOrder", "official", std::vector<Item>{kExampleItem, kRocketItem}, "", "",
                 concat(concat({"/v2/providers?filter[tier]=official", "/v1/providers/quillon/example"},
                               kExampleOverviewRequests),
                        kRocketRequests)},
        ListCase{
            "EmptyTier", "community", std::vector<Item>{}, "", "", {"/v2/providers?filter[tier]=community"}},
        ListCase{"SecondOfThreeHasNoLatestVersion", "partner", std::nullopt,
                 "Provider Resource: error getting acme/gone provider version : latest provider version API "
                 "request: "
                 "error: 404 Not Found",
                 "",
                 concat(concat({"/v2/providers?filter[tier]=partner"}, kRocketRequests),
                        {"/v1/providers/acme/gone"})},
        ListCase{
            "TemplateHandlerFails", "legacy", std::nullopt,
            "Provider Resource: error with provider template handler quillon/stale provider version 1.0.0 "
            "details: getting provider details: provider version ID request: error: 404 Not Found",
            "",
            concat(concat({"/v2/providers?filter[tier]=legacy"}, kRocketRequests),
                   {"/v1/providers/quillon/stale", "/v2/providers/quillon/stale?include=provider-versions"})},
        ListCase{"TierListingFails",
                 "unknown",
                 std::nullopt,
                 "Provider Resource: error getting unknown provider list: unknown provider API request: "
                 "error: 404 "
                 "Not Found",
                 "",
                 {"/v2/providers?filter[tier]=unknown"}},
        ListCase{
            "TierListingUndecodable",
            "broken",
            std::nullopt,
            "",
            "Provider Resource: error getting broken provider list: broken providers request unmarshalling: ",
            {"/v2/providers?filter[tier]=broken"}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.label; });

using ProviderListReadLog = ProviderListRead;

TEST_F(ProviderListReadLog, LogsEachProviderBeforeItsOverview) {
  ASSERT_TRUE(read("official").ok());
  // Each provider has two `Extracted` entries because its URI is read twice: first with `latest`
  // to find the version, then with that version put in, by way of the template's handler.
  const std::vector<std::string> mine = {
      debugEntry("Extracted namespace: quillon, name: example, version: latest"),
      debugEntry(
          "Provider resource - providerVersionUri: registry://providers/quillon/name/example/version/2.4.1"),
      debugEntry("Extracted namespace: quillon, name: example, version: 2.4.1"),
      debugEntry("Extracted namespace: acme, name: rocket, version: latest"),
      debugEntry(
          "Provider resource - providerVersionUri: registry://providers/acme/name/rocket/version/3.1.0"),
      debugEntry("Extracted namespace: acme, name: rocket, version: 3.1.0")};
  // Keeps the log's order and drops the entries not named above. A repeated, lost or swapped entry
  // therefore makes `seen` differ from `mine`.
  std::vector<std::string> seen;
  for (const std::string& line : logEntries(logging::Level::Debug)) {
    if (std::find(mine.begin(), mine.end(), line) != mine.end()) seen.push_back(line);
  }
  EXPECT_EQ(seen, mine);
}

TEST_F(ProviderListReadLog, FailureIsLoggedWithItsContext) {
  ASSERT_FALSE(read("unknown").ok());
  // One failure, two entries: the tier request logs it first, then the list handler with its own
  // context in front.
  EXPECT_THAT(
      logEntries(logging::Level::Error),
      ElementsAre(
          errorEntry("Error in unknown provider API request: unknown provider API request: error: 404 "
                     "Not Found"),
          errorEntry("Error in Provider Resource: error getting unknown provider list: Provider "
                     "Resource: error getting unknown provider list: unknown provider API request: "
                     "error: 404 Not Found")));
}

}  // namespace
}  // namespace resources
