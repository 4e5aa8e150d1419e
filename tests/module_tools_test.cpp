// The searchModules and moduleDetails tools against the fake registry: definitions, request
// targets, whole texts, error texts and what they log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/writer.h"
#include "log/logger.h"
#include "mcp/catalogue_json.h"
#include "mcp/server.h"
#include "provider_test_support.h"
#include "registry/module_records.h"
#include "registry/registry_client.h"
#include "tests/fake_http_sender.h"
#include "tests/golden.h"
#include "tests/jsonrpc_lines.h"
#include "tests/module_listing_text.h"
#include "tests/run_async.h"
#include "tests/scoped_time_zone.h"
#include "tools/init_tools.h"
#include "tools/module_details.h"
#include "tools/search_modules.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Reads the route table from the test data directory on each call. FakeRegistry takes the table as
// text, so tests that build their own registry serve the same answers as the fixture.
std::string moduleRoutes() { return readTestFile(std::string(CORVANE_TESTDATA_DIR) + "/modules/routes"); }

// Kept whole in one place because DetailsFailures expects exactly this text, to the client and in
// the log, for a moduleID that is missing, empty or not a string.
constexpr std::string_view kModuleIDRequired =
    "moduleID is required and must be a valid string. It represents the ID of the module to retrieve "
    "detailed "
    "information about";

// Drives the two handlers in process, through a real RegistryClient and a registry that answers
// from a route table. The constructor does the wiring, call() runs one handler to its end,
// outcome() folds the result into one comparable string, and fake_ and log_ show what was
// requested and logged.
class ModuleTools : public ::testing::Test {
 protected:
  // The default table is a temporary string, so the view is good only while this constructor runs.
  // The same holds for the string a derived fixture passes in.
  explicit ModuleTools(std::string_view routes = moduleRoutes())
      : fake_(routes),
        client_(fake_.baseUrl(), log_.logger()),
        search_(tools::searchModulesTool(client_.api(), log_.logger())),
        details_(tools::moduleDetailsTool(client_.api(), log_.logger())) {}

  // The check sits here and not in the constructor because a fatal ASSERT needs a function
  // returning void. When it fails, the test body is skipped.
  void SetUp() override { ASSERT_TRUE(fake_.running()); }

  // Runs one tool with arguments given as JSON text. Text that does not parse, or is not an
  // object, becomes an error of its own wording, so a typo in a test fails the comparison instead
  // of dereferencing a missing value.
  static Result<mcp::ToolResult> call(const mcp::ToolEntry& tool, std::string_view arguments) {
    Result<json::Value> parsed = json::parseValue(arguments);
    if (!parsed || !parsed->isObject()) return makeError(fmt::format("bad test arguments {}", arguments));
    mcp::CallToolRequest request{tool.tool.name, *parsed->asObject()};
    // The request and the call record are locals whose addresses or references go to the handler.
    // runAsync hands back the finished result before they leave scope.
    calls::Call call;
    return runAsync(tool.handler(mcp::RequestContext{nullptr, nullptr, &call}, request));
  }

  // The one text of a successful call, or the error text prefixed with "error: ".
  static std::string outcome(const Result<mcp::ToolResult>& result) {
    if (!result) return "error: " + result.error().text;
    // A result marked isError, or holding none or several items, turns into a fixed phrase that
    // matches none of the expected texts, so the comparison fails without indexing into an empty
    // list.
    if (result->content.size() != 1 || result->isError) return "not one text item";
    return result->content[0].text;
  }

  // Reads error entries only, so a test that expects an empty list says nothing about entries at
  // lower levels.
  std::vector<std::string> errorLog() const { return log_.entries(logging::Level::Error); }
  // Formats an expected message through CapturedLog itself, so the tests compare messages without
  // repeating the layout of an entry.
  static std::string errorEntry(std::string_view message) {
    return CapturedLog::entry(logging::Level::Error, message);
  }

  // Members are built in this order whatever the initialiser list says: client_ needs fake_ and
  // log_, and both tools need client_. Destruction runs backwards, so the tools go before the
  // client they use, and the time zone is put back last.
  ScopedTimeZone zone_{kBerlinRules};
  FakeRegistry fake_;
  CapturedLog log_;
  registry::RegistryClient client_;
  mcp::ToolEntry search_;
  mcp::ToolEntry details_;
};

// The serialised definitions are compared byte for byte, so a changed description, or even a
// changed member order, needs a new golden file.
TEST_F(ModuleTools, DefinitionsOnTheWire) {
  std::string search;
  mcp::appendToolJson(search, search_.tool);
  EXPECT_EQ(search, golden("tools/searchModules.json"));

  std::string details;
  mcp::appendToolJson(details, details_.tool);
  EXPECT_EQ(details, golden("tools/moduleDetails.json"));
}

// Both calls must print the same entries under different headers, though they ask different
// endpoints: the first target has a search path with a quoted q, the second neither.
TEST_F(ModuleTools, SearchListsTheFixtureMostDownloadedFirst) {
  const std::string modules = golden("modules/search_vpc_entries.txt");

  EXPECT_EQ(outcome(call(search_, R"({"moduleQuery":"vpc"})")), module_test::searchHeader("vpc") + modules);
  EXPECT_EQ(outcome(call(search_, R"({"moduleQuery":""})")), module_test::searchHeader("") + modules);
  // ElementsAre checks order and number, so it also shows that a search makes one request and does
  // not fetch further pages.
  EXPECT_THAT(fake_.requestTargets(),
              ElementsAre("/v1/modules/search?q='vpc'&offset=0", "/v1/modules?offset=0"));
  EXPECT_THAT(errorLog(), IsEmpty());
}

// The first four cases must be refused before any request is made; the others reach the registry
// and fail on its status or its body.
TEST_F(ModuleTools, SearchFailures) {
  // For the wrong type, the cause is taken from the decoder at run time, so this table follows the
  // decoder's wording. The body decoded here has to fail in the same way as the one the route
  // serves.
  struct Case {
    std::string arguments;
    std::string context;  // the handler's phrase; the error is "context: cause", or the phrase alone
    std::string cause;    // empty: no cause
    bool asksRegistry;
  } cases[] = {
      {R"({})", "error finding the module name;", "", false},
      {R"({"moduleQuery":7})", "error finding the module name;", "", false},
      {R"({"moduleQuery":null,"currentOffset":3})", "error finding the module name;", "", false},
      {R"({"moduleQuery":["vpc"]})", "error finding the module name;", "", false},
      {R"({"moduleQuery":"nope"})", "no module(s) found for moduleName: nope",
       "getting module(s) for: nope, call error: error: 404 Not Found", true},
      {R"({"moduleQuery":"empty"})", "unmarshalling modules for moduleName: empty",
       "no modules found for query: empty", true},
      {R"({"moduleQuery":"no list"})", "unmarshalling modules for moduleName: no list",
       "no modules found for query: no list", true},
      {R"({"moduleQuery":"wrong type"})", "unmarshalling modules for moduleName: wrong type",
       "unmarshalling modules: " +
           json::decodeParsed<registry::CorvaneModules>(std::string(R"({"modules":[{"downloads":"many"}]})"))
               .error()
               .text,
       true},
  };
  // Each case has its own log and tool, while client_ and fake_ are shared. What client_ logs goes
  // to log_, so the case's log shows the handler's entries alone.
  for (const auto& c : cases) {
    CapturedLog log;
    mcp::ToolEntry search = tools::searchModulesTool(client_.api(), log.logger());
    // The registry's list of requests grows over the cases, so each case counts only the
    // difference.
    const size_t before = fake_.requestTargets().size();
    Result<mcp::ToolResult> result = call(search, c.arguments);
    const std::string text = c.cause.empty() ? c.context : c.context + ": " + c.cause;
    EXPECT_EQ(outcome(result), "error: " + text) << c.arguments;
    EXPECT_EQ(fake_.requestTargets().size() - before, c.asksRegistry ? 1u : 0u) << c.arguments;
    // With a cause, the log names the context twice. For nope, the entry is "Error in no module(s)
    // found for moduleName: nope: " followed by the whole client text, which opens with the same
    // phrase.
    const std::string logged =
        c.cause.empty() ? "Error in " + c.context : "Error in " + c.context + ": " + text;
    EXPECT_THAT(log.entries(logging::Level::Error), ElementsAre(errorEntry(logged))) << c.arguments;
  }
}

// The parser's wording is left open: the test fixes the prefix and asks only that some text
// follows it.
TEST_F(ModuleTools, SearchOfABrokenBodyCarriesTheDecoderMessage) {
  std::string text = outcome(call(search_, R"({"moduleQuery":"broken"})"));
  const std::string prefix = "error: unmarshalling modules for moduleName: broken: unmarshalling modules: ";
  EXPECT_THAT(text, StartsWith(prefix));
  EXPECT_GT(text.size(), prefix.size());
  ASSERT_EQ(errorLog().size(), 1u);
}

// The ID goes into the path with its slashes as they are, unlike a search query, where a slash
// becomes %2F. The target carries offset=0 although the tool takes no offset here.
TEST_F(ModuleTools, DetailsRendersTheFixture) {
  const std::string expected = golden("modules/details_vpc.md");
  EXPECT_EQ(outcome(call(details_, R"({"moduleID":"quillon/vpc/aws/5.1.0"})")), expected);
  EXPECT_THAT(fake_.requestTargets(), ElementsAre("/v1/modules/quillon/vpc/aws/5.1.0?offset=0"));
  EXPECT_THAT(errorLog(), IsEmpty());
}

TEST_F(ModuleTools, DetailsOfAModuleWithNothingButItsLabels) {
  EXPECT_EQ(
      outcome(call(details_, R"({"moduleID":"bare/module/aws/1.0.0"})")),
      "# registry://modules/bare/module\n\n**Description:** Nothing | else\n\n**Module Version:** 1.0.0\n\n"
      "**Namespace:** bare\n\n**Source:** https://example.com/bare\n\n");
}

TEST_F(ModuleTools, DetailsFailures) {
  // Asks the decoder for its own message about a bad time, so the expected texts below follow its
  // wording. The bad/time route must fail with this same message.
  const std::string badTime =
      json::decodeRecord<registry::CorvaneModuleVersionDetails>(R"({"published_at":"yesterday"})")
          .error()
          .text;
  // Client text and log text are listed apart because they differ in more than the "Error in "
  // prefix: for the bad time, the client sees the phrase twice and the log holds it three times.
  struct Case {
    std::string arguments;
    std::string text;    // what reaches the client
    std::string logged;  // the one error entry's message
    std::vector<std::string> targets;
  } cases[] = {
      {R"({})", std::string(kModuleIDRequired), "Error in " + std::string(kModuleIDRequired), {}},
      {R"({"moduleID":""})",
       std::string(kModuleIDRequired),
       "Error in " + std::string(kModuleIDRequired),
       {}},
      {R"({"moduleID":42})",
       std::string(kModuleIDRequired),
       "Error in " + std::string(kModuleIDRequired),
       {}},
      {R"({"moduleID":null})",
       std::string(kModuleIDRequired),
       "Error in " + std::string(kModuleIDRequired),
       {}},
      {R"({"moduleID":"unknown/mod/aws/1.0.0"})",
       "no module(s) found for unknown/mod/aws/1.0.0,",
       "Error in no module(s) found for unknown/mod/aws/1.0.0,",
       {"/v1/modules/unknown/mod/aws/1.0.0?offset=0"}},
      {R"({"moduleID":"bad/time/aws/1.0.0"})",
       "unmarshalling module details: unmarshalling module details: " + badTime,
       "Error in unmarshalling module details: unmarshalling module details: unmarshalling module details: " +
           badTime,
       {"/v1/modules/bad/time/aws/1.0.0?offset=0"}},
  };
  // Each case gets a fresh registry, so its targets can be compared as a whole list. Here the
  // client writes to the case's log too, so the single expected entry also shows that the client
  // adds no error entry of its own.
  for (const auto& c : cases) {
    FakeRegistry fake(moduleRoutes());
    ASSERT_TRUE(fake.running());
    CapturedLog log;
    registry::RegistryClient client(fake.baseUrl(), log.logger());
    mcp::ToolEntry details = tools::moduleDetailsTool(client.api(), log.logger());
    EXPECT_EQ(outcome(call(details, c.arguments)), "error: " + c.text) << c.arguments;
    EXPECT_EQ(fake.requestTargets(), c.targets) << c.arguments;
    EXPECT_THAT(log.entries(logging::Level::Error), ElementsAre(errorEntry(c.logged))) << c.arguments;
  }
}

// One phrase comes from decoding and one from the handler around it. Both are part of the text
// clients receive, so dropping the repetition would change the output.
TEST_F(ModuleTools, DetailsOfABrokenBodyNamesThePhraseTwice) {
  std::string text = outcome(call(details_, R"({"moduleID":"broken/module/aws/1.0.0"})"));
  const std::string prefix = "error: unmarshalling module details: unmarshalling module details: ";
  EXPECT_THAT(text, StartsWith(prefix));
  EXPECT_GT(text.size(), prefix.size());
}

// Every offset answers with one module, so each call succeeds and only the target differs.
constexpr std::string_view kOneModule = R"(body={"modules":[{"id":"n/m/p/1.0.0","downloads":1}]})";

// Builds one "target body" line for each target that QueryEscapingAndOffsets expects. Twelve
// targets serve its eighteen cases, since several inputs end at the same offset; a case with a new
// target needs a line here as well.
std::string offsetRoutes() {
  std::string routes;
  for (std::string_view target :
       {"/v1/modules/search?q='aws%20vpc'&offset=0", "/v1/modules/search?q='a%2Fb'&offset=0",
        "/v1/modules/search?q='x%26y%3Dz'&offset=0", "/v1/modules/search?q='it%27s%20%C3%BC'&offset=0",
        "/v1/modules/search?q='vpc'&offset=10", "/v1/modules/search?q='vpc'&offset=0",
        "/v1/modules/search?q='vpc'&offset=-5", "/v1/modules/search?q='vpc'&offset=-1",
        "/v1/modules/search?q='vpc'&offset=2147483647", "/v1/modules/search?q='vpc'&offset=-2147483648",
        "/v1/modules?offset=0", "/v1/modules?offset=15"}) {
    routes += fmt::format("{} {}\n", target, kOneModule);
  }
  return routes;
}

// Keeps the tools and the client of ModuleTools and swaps only the route table.
class ModuleSearchTargets : public ModuleTools {
 protected:
  ModuleSearchTargets() : ModuleTools(offsetRoutes()) {}
};

// The offset is cut towards zero, so 10.9 gives 10, -1.5 gives -1 and -0.5 gives 0. Values beyond
// 32 bits stop at the limits: 1e12 becomes 2147483647. Text, booleans, null and arrays count as 0
// and are not refused. In the query, ü is escaped as its two UTF-8 bytes, %C3%BC, and the
// apostrophe as %27, since plain apostrophes enclose the value.
TEST_F(ModuleSearchTargets, QueryEscapingAndOffsets) {
  struct Case {
    std::string arguments;
    std::string target;
  } cases[] = {
      {R"({"moduleQuery":"aws vpc"})", "/v1/modules/search?q='aws%20vpc'&offset=0"},
      {R"({"moduleQuery":"a/b"})", "/v1/modules/search?q='a%2Fb'&offset=0"},
      // & and = would end the query value or add a parameter.
      {R"({"moduleQuery":"x&y=z"})", "/v1/modules/search?q='x%26y%3Dz'&offset=0"},
      {R"({"moduleQuery":"it's ü"})", "/v1/modules/search?q='it%27s%20%C3%BC'&offset=0"},
      {R"({"moduleQuery":"vpc","currentOffset":10})", "/v1/modules/search?q='vpc'&offset=10"},
      {R"({"moduleQuery":"vpc","currentOffset":10.9})", "/v1/modules/search?q='vpc'&offset=10"},
      {R"({"moduleQuery":"vpc","currentOffset":"10"})", "/v1/modules/search?q='vpc'&offset=0"},
      {R"({"moduleQuery":"vpc","currentOffset":-5})", "/v1/modules/search?q='vpc'&offset=-5"},
      {R"({"moduleQuery":"vpc","currentOffset":-1.5})", "/v1/modules/search?q='vpc'&offset=-1"},
      {R"({"moduleQuery":"vpc","currentOffset":-0.5})", "/v1/modules/search?q='vpc'&offset=0"},
      {R"({"moduleQuery":"vpc","currentOffset":true})", "/v1/modules/search?q='vpc'&offset=0"},
      {R"({"moduleQuery":"vpc","currentOffset":null})", "/v1/modules/search?q='vpc'&offset=0"},
      {R"({"moduleQuery":"vpc","currentOffset":[1]})", "/v1/modules/search?q='vpc'&offset=0"},
      {R"({"moduleQuery":"vpc"})", "/v1/modules/search?q='vpc'&offset=0"},
      {R"({"moduleQuery":"vpc","currentOffset":1e12})", "/v1/modules/search?q='vpc'&offset=2147483647"},
      {R"({"moduleQuery":"vpc","currentOffset":-1e12})", "/v1/modules/search?q='vpc'&offset=-2147483648"},
      {R"({"moduleQuery":""})", "/v1/modules?offset=0"},
      {R"({"moduleQuery":"","currentOffset":15})", "/v1/modules?offset=15"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(outcome(call(search_, c.arguments)), StartsWith("Available Corvane Modules")) << c.arguments;
    std::vector<std::string> targets = fake_.requestTargets();
    ASSERT_FALSE(targets.empty());
    // Calls run one after another, so the last recorded target belongs to this case.
    EXPECT_EQ(targets.back(), c.target) << c.arguments;
  }
  // Looking only at the last target would miss extra requests; the total shows there was exactly
  // one for each case.
  EXPECT_EQ(fake_.requestTargets().size(), std::size(cases));
}

TEST(ModuleToolRegistration, InitToolsRegistersBothModuleTools) {
  mcp::ProtocolServer server("test", "0.0.0");
  CapturedLog log;
  FakeRegistryApi registry({}, log.logger());
  tools::initTools(server, registry.api, log.logger());
  std::vector<std::string> names;
  for (const mcp::ToolDefinition& tool : server.toolsByName()) names.push_back(tool.name);
  // The list is exact and in name order, so a tool added to initTools must be added here at its
  // alphabetical place.
  EXPECT_THAT(names,
              ElementsAre("getProviderDocs", "moduleDetails", "resolveProviderDocID", "searchModules"));
}

// The same calls through the built server over its standard streams: the texts arrive unchanged
// as tool results, the failures as -32603 errors, and each failure is logged on standard error.
TEST(ModuleToolsEndToEnd, CallsThroughTheServerBinary) {
  // Sets the zone for the texts rendered in this process. The server is a separate process and
  // gets the same rules through TZ below; with different zones, rendered times could differ
  // between the two.
  ScopedTimeZone zone(kBerlinRules);
  FakeRegistry fake(moduleRoutes());
  ASSERT_TRUE(fake.running());

  using jsonrpc::errorReply;
  using jsonrpc::textReply;
  using jsonrpc::toolCall;
  // The expected texts are the handlers' own, whose every byte the tests above pin down.
  CapturedLog log;
  registry::RegistryClient client(fake.baseUrl(), log.logger());
  // Gives an empty string on failure, which the two ASSERT_FALSE checks below catch. It
  // dereferences the parsed arguments unchecked, so they must be a valid JSON object.
  auto inProcess = [&](const mcp::ToolEntry& tool, std::string_view arguments) {
    Result<json::Value> parsed = json::parseValue(arguments);
    calls::Call call;
    const mcp::CallToolRequest request{tool.tool.name, *parsed->asObject()};
    Result<mcp::ToolResult> result = runAsync(tool.handler({nullptr, nullptr, &call}, request));
    return result ? result->content.at(0).text : std::string();
  };
  const std::string searchText =
      inProcess(tools::searchModulesTool(client.api(), log.logger()), R"({"moduleQuery":"vpc"})");
  const std::string detailsText = inProcess(tools::moduleDetailsTool(client.api(), log.logger()),
                                            R"({"moduleID":"quillon/vpc/aws/5.1.0"})");
  ASSERT_FALSE(searchText.empty());
  ASSERT_FALSE(detailsText.empty());

  // Six messages, one to a line. The initialized notification gets no reply, which leaves five.
  // The offset 0.7 is cut to 0, so the server asks for the same target as the in-process search.
  std::string input = jsonrpc::initialize() + "\n" + std::string(jsonrpc::kInitialized) + "\n" +
                      toolCall(2, "searchModules", R"({"moduleQuery":"vpc","currentOffset":0.7})") + "\n" +
                      toolCall(3, "moduleDetails", R"({"moduleID":"quillon/vpc/aws/5.1.0"})") + "\n" +
                      toolCall(4, "moduleDetails", R"({"moduleID":"unknown/mod/aws/1.0.0"})") + "\n" +
                      toolCall(5, "searchModules", R"({"currentOffset":3})") + "\n";
  testproc::ProcessOptions options = jsonrpc::stdioOptions(fake.baseUrl());
  options.setEnv.emplace_back("TZ", kBerlinRules);
  testproc::ProcessResult result =
      testproc::runProcess(CORVANE_SERVER_BINARY, options, input, std::chrono::seconds(30));
  // The server must end by itself with status 0 once its input is used up, within the 30 seconds
  // given above.
  ASSERT_EQ(result.exitStatus, 0) << result.err;

  std::vector<std::string> replies = jsonrpc::replyLinesById(result.out);
  // Calls may finish in any order, so the replies are sorted by id. Index 0 is the answer to
  // initialize, and index 1 the reply to id 2.
  ASSERT_EQ(replies.size(), 5u) << result.out;
  EXPECT_EQ(replies[1], textReply(2, searchText));
  EXPECT_EQ(replies[2], textReply(3, detailsText));
  EXPECT_NE(replies[2].find(R"(| cidr | string | The IPv4 CIDR block | `\u003cnil\u003e` | true |\n)"),
            std::string::npos);
  EXPECT_EQ(replies[3], errorReply(4, -32603, "no module(s) found for unknown/mod/aws/1.0.0,"));
  EXPECT_EQ(replies[4], errorReply(5, -32603, "error finding the module name;"));

  // Two requests from the in-process calls, then the server's three, which run concurrently.
  EXPECT_THAT(fake.requestTargets(), UnorderedElementsAre("/v1/modules/search?q='vpc'&offset=0",
                                                          "/v1/modules/quillon/vpc/aws/5.1.0?offset=0",
                                                          "/v1/modules/search?q='vpc'&offset=0",
                                                          "/v1/modules/quillon/vpc/aws/5.1.0?offset=0",
                                                          "/v1/modules/unknown/mod/aws/1.0.0?offset=0"));
  // The expected value goes through the logger's own formatting, so this check keeps no copy of
  // its quoting rules.
  std::string logged = "level=error msg=";
  logging::appendLogValue(logged, "Error in no module(s) found for unknown/mod/aws/1.0.0,");
  EXPECT_NE(result.err.find(logged), std::string::npos) << result.err;
}

}  // namespace
