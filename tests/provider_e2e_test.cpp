// The provider tools and resources through the server binary: one stdio session per test
// against the fake registry, with every reply compared byte for byte.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "provider_test_support.h"
#include "tests/jsonrpc_lines.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

using provider_test::block;
using provider_test::listingHeader;

// The tool reply, the template reads and the list items each expect this text, some after a
// heading of their own, so a change to the overview's expected wording is made once, here.
const std::string kExampleOverview =
    "# Example Provider\n\nThe example provider manages buckets and queues.\n## Authentication\n\nSet "
    "`EXAMPLE_TOKEN`.";

using jsonrpc::errorReply;
using jsonrpc::jsonText;
using jsonrpc::request;
using jsonrpc::resourceRead;
using jsonrpc::resultReply;
using jsonrpc::textReply;
using jsonrpc::toolCall;

// An empty `items` gives `"contents":[]`, which is what the empty tier case expects: a successful
// read with nothing in it, not an error.
std::string contentsReply(int id, const std::vector<std::pair<std::string, std::string>>& items) {
  std::string contents;
  for (const auto& [uri, text] : items) {
    // Each item adds at least its braces, so a non-empty `contents` means an item came before and
    // a comma is due.
    if (!contents.empty()) contents += ",";
    contents +=
        R"({"uri":)" + jsonText(uri) + R"(,"mimeType":"text/markdown","text":)" + jsonText(text) + "}";
  }
  return resultReply(id, R"({"contents":[)" + contents + "]}");
}

// Runs one session: initialize, then `requests` in order, then end of input. Returns the replies
// after the initialize reply.
std::vector<std::string> runSession(const FakeRegistry& fake, const std::vector<std::string>& requests,
                                    std::string* standardError = nullptr) {
  // The handshake has to come first, one message per line. The tests number their own requests
  // from 2 to stay clear of the initialize reply that is removed below.
  std::string input = jsonrpc::initialize() + "\n" + std::string(jsonrpc::kInitialized) + "\n";
  for (const std::string& line : requests) input += line + "\n";
  // The whole input is handed over at once, so the server may have several requests in hand before
  // it answers the first. The 60 seconds are the time limit passed for the run.
  testproc::ProcessResult result = testproc::runProcess(
      CORVANE_SERVER_BINARY, jsonrpc::stdioOptions(fake.baseUrl()), input, std::chrono::seconds(60));
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. After
  // a bad exit the callers still get whatever replies were printed.
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  if (standardError != nullptr) *standardError = result.err;
  // Replies can be written in any order, since calls run concurrently. Ordering them by ID puts
  // the reply to ID n at index n - 2 once the initialize reply is gone, and the tests index by
  // that.
  std::vector<std::string> replies = jsonrpc::replyLinesById(result.out);
  // Erasing from an empty vector is undefined, so a server that printed nothing yields an empty
  // result here and the callers' size checks report it.
  if (!replies.empty()) replies.erase(replies.begin());
  return replies;
}

// The shared routes with the official tier's answer replaced (an empty `answer` drops the route).
std::string routesWithOfficialTier(std::string_view answer) {
  std::string routes = providerRoutes();
  const std::string target = "/v2/providers?filter[tier]=official";
  // The newline in front ties the match to the start of a line, and the space behind it keeps a
  // longer target that begins the same way from matching. The route must therefore be in the
  // shared routes, below their first line.
  size_t line = routes.find("\n" + target + " ");
  size_t end = routes.find('\n', line + 1);
  // Replaces only what lies between the two newlines, so the neighbouring routes keep their lines.
  // With `malformed` the line becomes the target, a space and `malformed`; with an empty answer it
  // becomes `# dropped`.
  routes.replace(line + 1, end - line - 1,
                 answer.empty() ? std::string("# dropped") : target + " " + std::string(answer));
  return routes;
}

// gtest builds a new fixture object for each test, so each one gets its own registry and a request
// record that starts empty. The exact comparison of request targets depends on that.
class ProviderEndToEnd : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a registry that did not start is
  // reported once and not as a row of wrong replies.
  void SetUp() override { ASSERT_TRUE(fake_.running()); }
  FakeRegistry fake_{providerRoutes()};
};

TEST_F(ProviderEndToEnd, ToolsAndCatalogue) {
  std::string standardError;
  // IDs 3 and 4 differ only in the JSON type of `providerDocID`, a string against a number. ID 2
  // asks for namespace acme, where the provider is not found, to exercise the fallback.
  std::vector<std::string> replies = runSession(
      fake_,
      {toolCall(2, "resolveProviderDocID",
                R"({"providerName":"example","providerNamespace":"acme","serviceSlug":"bucket"})"),
       toolCall(3, "getProviderDocs", R"({"providerDocID":"8894603"})"),
       toolCall(4, "getProviderDocs", R"({"providerDocID":8894603})"),
       toolCall(
           5, "resolveProviderDocID",
           R"({"providerName":"example","providerNamespace":"quillon","serviceSlug":"x","providerDataType":"overview"})"),
       request(6, "resources/list", "{}"), request(7, "resources/templates/list", "{}")},
      &standardError);
  // Fatal, because the checks below index up to `replies[5]`.
  ASSERT_EQ(replies.size(), 6u);
  // The header names quillon, not the acme that was asked for: the listing reports the namespace
  // where the provider was found.
  EXPECT_EQ(replies[0], textReply(2, listingHeader("resources", "quillon", "example", "2.4.1") +
                                         block("8894603", "example_bucket", "resources") +
                                         block("8894604", "example_bucket_policy", "resources")));
  // "<" and "&" go out escaped.
  EXPECT_EQ(
      replies[1],
      textReply(3,
                "---\nsubcategory: \"Storage\"\n---\n\n# example_bucket\n\nUse `size < 10` for small | cheap "
                "buckets & tests.\n"));
  // Looks for the raw escape in the server's output, so it does not depend on how `textReply`
  // builds the expected string.
  EXPECT_NE(replies[1].find(R"(size \u003c 10)"), std::string::npos);
  // The number is refused before any lookup: the expected targets below hold
  // `/v2/provider-docs/8894603` once, for ID 3 alone.
  EXPECT_EQ(replies[2], errorReply(4, -32603, "providerDocID is required and must be a string"));
  // The slug `x` has no effect here. For the overview data type the expected request asks for
  // category `overview` and slug `index`.
  EXPECT_EQ(replies[3], textReply(5, "# example provider docs\n\n" + kExampleOverview));
  EXPECT_EQ(
      replies[4],
      resultReply(6, R"({"resources":[)"
                     R"({"uri":"registry://providersproviders/official","name":"Official Providers list",)"
                     R"("description":"Official Providers list","mimeType":"text/markdown"},)"
                     R"({"uri":"registry://providersproviders/partner","name":"Partner Providers list",)"
                     R"("description":"Partner Providers list","mimeType":"text/markdown"}]})"));
  EXPECT_EQ(
      replies[5],
      resultReply(7, R"({"resourceTemplates":[{"uriTemplate":)"
                     R"("registry://providers/{namespace}/name/{name}/version/{version}",)"
                     R"("name":"Provider details","description":"Describes details for a Corvane provider",)"
                     R"("mimeType":"text/markdown"}]})"));
  // The fallback from acme to quillon, then the index; the overview through v2. Calls run
  // concurrently, so their requests interleave.
  EXPECT_THAT(
      fake_.requestTargets(),
      UnorderedElementsAre(
          "/v1/providers/acme/example", "/v1/providers/quillon/example",
          "/v1/providers/quillon/example/2.4.1", "/v2/provider-docs/8894603", "/v1/providers/quillon/example",
          "/v2/providers/quillon/example?include=provider-versions",
          "/v2/provider-docs?filter[provider-version]=61001&filter[category]=overview&filter[slug]=index",
          "/v2/provider-docs/7001", "/v2/provider-docs/7002"));
  // The client sees a successful listing for ID 2, so the failed acme lookup shows only in the
  // log. The value goes through the logging code's own helper, so the expected line takes the same
  // form as a logged one.
  std::string logged = "level=error msg=";
  logging::appendLogValue(
      logged,
      "Error in latest provider version API request: latest provider version API request: error: "
      "404 Not Found");
  EXPECT_NE(standardError.find(logged), std::string::npos) << standardError;
}

// A provider that is not there gets the guidance; a registry that fails otherwise is named.
TEST_F(ProviderEndToEnd, ProviderLookupFailures) {
  // None of these calls gives a namespace, and the first error names quillon, the default.
  std::vector<std::string> replies = runSession(
      fake_, {toolCall(2, "resolveProviderDocID", R"({"providerName":"missing","serviceSlug":"x"})"),
              toolCall(3, "resolveProviderDocID", R"({"providerName":"outage","serviceSlug":"x"})"),
              toolCall(4, "resolveProviderDocID", R"({"providerName":"dropped","serviceSlug":"x"})")});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(
      replies[0],
      errorReply(2, -32603,
                 "Error getting the \"missing\" provider, \n\t\t\twith version \"\" in the quillon "
                 "namespace, please check the provider name, provider namespace or the provider version "
                 "you're looking for, perhaps the provider is published under a different namespace or "
                 "company name"));
  EXPECT_EQ(replies[1],
            errorReply(3, -32603, "latest provider version API request: error: 503 Service Unavailable"));
  // Only the start is compared, because the words after it come from the failed connection and not
  // from a registry status.
  EXPECT_THAT(replies[2], StartsWith(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":)"
                                     R"("latest provider version API request: )"));
  // The advice to check the name would mislead when the registry could not be reached, as the
  // provider may well exist.
  EXPECT_EQ(replies[2].find("please check"), std::string::npos) << replies[2];
}

struct TemplateRead {
  std::string uri;
  // An empty string is still a value: the `5.0.0-beta1` case expects a successful read with empty
  // text, while `nullopt` expects an error.
  std::optional<std::string> text;  // else the error
  std::string error;
  // Holds for failures inside the handler. The last case overrides it with -32002, since a URI
  // without a version part matches no template.
  int code = -32603;
};

TEST_F(ProviderEndToEnd, TemplateReads) {
  const std::string failed = "Provider Resource: error getting provider details: ";
  // `latest`, an empty version and `1.2` all give the same overview, while `v5.0.0` and `9.9.9`
  // are refused as not found. The two empty segments in `//name//version/` still match the
  // template, so that case fails at the registry and not at routing.
  const std::vector<TemplateRead> reads = {
      {"registry://providers/quillon/name/example/version/latest", kExampleOverview, ""},
      {"registry://providers/quillon/name/example/version/", kExampleOverview, ""},
      {"registry://providers/quillon/name/example/version/1.2", kExampleOverview, ""},
      {"registry://providers/quillon/name/example/version/5.0.0-beta1", "", ""},
      {"registry://providers/qu%69llon/name/example/version/latest", kExampleOverview, ""},
      {"registry://providers/quillon/name/example/version/v5.0.0", std::nullopt,
       failed + "getting provider details: provider version v5.0.0 not found"},
      {"registry://providers/quillon/name/example/version/9.9.9", std::nullopt,
       failed + "getting provider details: provider version 9.9.9 not found"},
      {"registry://providers//name//version/", std::nullopt,
       failed +
           "Provider Resource: error getting / latest provider version: latest provider version API request: "
           "error: 404 Not Found"},
      {"registry://providers/acme/name/missing/version/latest", std::nullopt,
       failed + "Provider Resource: error getting acme/missing latest provider version: latest provider "
                "version API "
                "request: error: 404 Not Found"},
      {"registry://providers/quillon/name/example/version/2.4.0", std::nullopt,
       failed + "getting provider details: getting provider resource docs looping: Error getting provider "
                "resource "
                "docs : error: 404 Not Found"},
      {"registry://providers/quillon/name/example", std::nullopt,
       "handler not found for resource URI 'registry://providers/quillon/name/example': resource not found",
       -32002},
  };
  std::vector<std::string> requests;
  std::vector<std::string> expected;
  for (size_t i = 0; i < reads.size(); ++i) {
    const int id = static_cast<int>(i) + 2;
    requests.push_back(resourceRead(id, reads[i].uri));
    // The reply repeats the URI as the client wrote it, so the `qu%69llon` case expects the escape
    // back undecoded.
    expected.push_back(reads[i].text ? contentsReply(id, {{reads[i].uri, *reads[i].text}})
                                     : errorReply(id, reads[i].code, reads[i].error));
  }
  // All reads share one session. The matcher checks count as well as order, so no separate size
  // check is needed.
  EXPECT_THAT(runSession(fake_, requests), ElementsAreArray(expected));
  // Taken after the session, when the server has exited and can send no more requests.
  const std::vector<std::string> targets = fake_.requestTargets();
  // The URI's escapes stand for the bytes they encode: qu%69llon is quillon.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/v1/providers/quillon/example"), targets.end());
  EXPECT_EQ(std::find(targets.begin(), targets.end(), "/v1/providers/qu%69llon/example"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/v1/providers//"), targets.end());
}

struct ListRead {
  std::string label;
  std::string officialAnswer;  // the official tier's route options; empty: no route
  std::string uri;
  // An empty vector expects a successful read without items; only `nullopt` selects the error
  // branch.
  std::optional<std::vector<std::pair<std::string, std::string>>> items;  // else the error
  std::string error;
  bool errorIsPrefix = false;
};
// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as
// `ListRead`. Without it a failure would print the parameter as raw bytes.
void PrintTo(const ListRead& c, std::ostream* os) { *os << c.label; }

// Holds no registry of its own, because the routes depend on the parameter and the test body has
// to build them.
class ProviderListEndToEnd : public ::testing::TestWithParam<ListRead> {};

TEST_P(ProviderListEndToEnd, ReadsTheTier) {
  const ListRead& c = GetParam();
  FakeRegistry fake(routesWithOfficialTier(c.officialAnswer));
  ASSERT_TRUE(fake.running());
  std::vector<std::string> replies = runSession(fake, {resourceRead(2, c.uri)});
  ASSERT_EQ(replies.size(), 1u);
  if (c.items) {
    EXPECT_EQ(replies[0], contentsReply(2, *c.items));
  } else if (c.errorIsPrefix) {
    std::string message = jsonText(c.error);
    message.pop_back();  // the closing quote: the decoder's own words follow
    EXPECT_THAT(replies[0],
                StartsWith(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":)" + message));
    // The JSON before the message takes 57 characters and the closing quote and two braces take 3,
    // so a reply with nothing after the prefix would be exactly `message.size() + 60` long.
    // Anything greater proves that some detail follows.
    EXPECT_GT(replies[0].size(), message.size() + 60);
  } else {
    EXPECT_EQ(replies[0], errorReply(2, -32603, c.error));
  }
}

const std::string kOfficial = "registry://providersproviders/official";
// Each item carries the URI of the provider's own details with the version filled in, not the URI
// of the list that was read. The spaces around the blank line are part of the expected bytes.
const std::pair<std::string, std::string> kExampleItem{
    "registry://providers/quillon/name/example/version/2.4.1", "# example Provider \n\n " + kExampleOverview};
const std::pair<std::string, std::string> kRocketItem{"registry://providers/acme/name/rocket/version/3.1.0",
                                                      "# rocket Provider \n\n Rocket launches things."};

// A single provider that fails turns the whole read into an error with no partial contents, as the
// `acme/gone` and `quillon/stale` cases show. Labels become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderListEndToEnd,
    ::testing::Values(
        ListRead{"TwoProvidersInOrder", "file=providers/tier_official.json", kOfficial,
                 std::vector{kExampleItem, kRocketItem}, ""},
        ListRead{"EmptyTier", R"(body={"data":[]})", kOfficial,
                 std::vector<std::pair<std::string, std::string>>{}, ""},
        ListRead{"SecondOfThreeFails", "file=providers/tier_official.json",
                 "registry://providersproviders/partner", std::nullopt,
                 "Provider Resource: error getting acme/gone provider version : latest provider version API "
                 "request: "
                 "error: 404 Not Found",
                 false},
        ListRead{
            "TemplateHandlerFails",
            R"(body={"data":[{"attributes":{"name":"stale","namespace":"quillon"}}]})", kOfficial,
            std::nullopt,
            "Provider Resource: error with provider template handler quillon/stale provider version 1.0.0 "
            "details: getting provider details: provider version ID request: error: 404 Not Found",
            false},
        ListRead{"TierListingFails", "", kOfficial, std::nullopt,
                 "Provider Resource: error getting official provider list: official provider API request: "
                 "error: 404 "
                 "Not Found",
                 false},
        ListRead{"TierListingUndecodable", "malformed", kOfficial, std::nullopt,
                 "Provider Resource: error getting official provider list: official providers request "
                 "unmarshalling: ",
                 true}),
    [](const ::testing::TestParamInfo<ListRead>& info) { return info.param.label; });

}  // namespace
