// Hostile registries and clients, through the server binary where the process is the
// point: answers past the size limit (a 2.5 GB body, an endless chunked one, a gzip bomb), paged
// listings that never end, and argument values that try to leave their place in the registry URL.
// Each fails with a clear error reply, peak memory stays bounded and the next request is served.
// In process: the call's overall deadline through the dispatcher, the deadline the catalogue
// methods set, and the escaping rules themselves.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/call.h"
#include "common/limits.h"
#include "fake_registry_fixture.h"
#include "json/document.h"
#include "json/writer.h"
#include "log/logger.h"
#include "mcp/dispatcher.h"
#include "mcp/methods.h"
#include "mcp/server.h"
#include "process_util.h"
#include "registry/registry_client.h"
#include "registry/url_parts.h"
#include "resources/provider_details.h"
#include "tests/captured_log.h"
#include "tests/jsonrpc_lines.h"
#include "tests/run_async.h"
#include "tools/init_tools.h"

using ::testing::EndsWith;
using ::testing::StartsWith;

namespace {

using jsonrpc::jsonText;
using jsonrpc::ping;
using jsonrpc::pong;
using jsonrpc::readReply;
using jsonrpc::Reply;
using jsonrpc::resourceRead;
using jsonrpc::stdioOptions;
using jsonrpc::toolCall;

using namespace std::chrono_literals;

// How long exchange() waits for a reply line before it records a failure, so a server that goes
// silent cannot hang the run.
constexpr auto kReplyTimeout = 75s;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Held as a constant so that the limits below can pick their value in an ordinary expression,
// without preprocessor branches of their own.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Peak resident memory the server may reach while refusing answers of gigabytes: the 64 MiB of one
// answer, once copied while its buffer grows, plus the program itself (about 90 MB is seen). Under
// AddressSanitizer freed buffers wait in its quarantine (256 MB; about 420 MB is seen) and under
// ThreadSanitizer shadow memory multiplies what is touched, so the bound there only shows that
// nothing near the gigabytes offered was held.
constexpr long kMaxPeakKiB = (kSanitized ? 1536 : 200) * 1024;
// How long one refused answer may take; a sanitizer build moves bytes several times slower.
constexpr auto kMaxRefusalTime = kSanitized ? 90s : 30s;

// The advice that closes several provider errors. The tests compare whole messages, so a change to
// the server's wording has to be made here too.
const std::string kGuidance =
    "please check the provider name, provider namespace or the provider version you're looking for, "
    "perhaps the provider is published under a different namespace or company name";

// A field of /proc/PID/status in kB (VmHWM: the peak resident set), or -1.
long statusKiB(pid_t pid, std::string_view field) {
  // A process that has gone leaves no file to open; the loop then reads nothing and the result is
  // -1.
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    // The colon must follow the name directly, so a longer field name with the same beginning does
    // not match, and the size check keeps that index inside the line. For "VmHWM:   90000 kB",
    // atol skips the blanks, stops at " kB" and gives 90000.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The frame has no quotes around the content because jsonText supplies them along with the
// escaping: "fine" becomes {"data":{"attributes":{"content":"fine"}}}.
std::string docAnswer(std::string_view content) {
  return R"({"data":{"attributes":{"content":)" + jsonText(content) + "}}}";
}

// The ID goes in exactly as the client sent it, without escaping. Being a string_view it carries
// its length, so an ID with a NUL byte in the middle is kept whole.
std::string docFailurePrefix(std::string_view id) {
  return fmt::format(
      "Error fetching provider-docs/{}, please make sure providerDocID is valid and the resolveProviderDocID "
      "tool "
      "has run prior: ",
      id);
}

// Sends one request line and reads its reply, which must come.
Reply exchange(testproc::RunningProcess& server, const std::string& request, std::string_view label) {
  // These checks are EXPECTs because GoogleTest's ASSERT macros return without a value and so
  // cannot stand in a function that returns a Reply. A missing line therefore needs its own early
  // return before it is dereferenced.
  EXPECT_TRUE(server.writeLine(request)) << label;
  std::optional<std::string> line = server.readLine(kReplyTimeout);
  EXPECT_TRUE(line) << label << ": no reply; " << server.stderrSoFar();
  if (!line) return {};
  Reply reply = readReply(*line);
  EXPECT_TRUE(reply.parsed) << label << ": " << line->substr(0, 300);
  return reply;
}

// ---- Answers past the size limit

TEST(HostileRegistry, AnswersPastTheSizeLimitFailWithBoundedMemoryAndTheNextCallIsServed) {
  // The fake's script has one route per line. Three routes offer far more than the 64 MiB limit,
  // each in a different form, and "fine" is the ordinary document fetched after each refusal.
  FakeRegistry fake(
      "/v2/provider-docs/huge stream=2500000000\n"
      "/v2/provider-docs/endless endless\n"
      "/v2/provider-docs/bomb gzip-bomb=4294967296\n"
      "/v2/provider-docs/fine body=" +
      docAnswer("fine") + "\n");
  ASSERT_TRUE(fake.running());
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, stdioOptions(fake.baseUrl()));
  ASSERT_TRUE(server.started());

  struct Case {
    std::string label;
    std::string id;  // the providerDocID, which is also the route
  };
  const std::vector<Case> cases = {
      {"a 2.5 GB body", "huge"},
      {"an endless chunked body", "endless"},
      {"a gzip bomb: 4 MB that expand to 4 GiB", "bomb"},
  };
  // The counter is raised before each use, so the first request has ID 2. A case takes two IDs,
  // one for the refused call and one for the call after it: 2 and 3, then 4 and 5, then 6 and 7.
  int id = 1;
  for (const Case& c : cases) {
    auto sent = std::chrono::steady_clock::now();
    Reply reply =
        exchange(server, toolCall(++id, "getProviderDocs", R"({"providerDocID":")" + c.id + "\"}"), c.label);
    // The time limit shows that the server gives up at the size limit; an endless body would
    // otherwise keep the call busy until some timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kMaxRefusalTime) << c.label;
    EXPECT_EQ(reply.id, std::to_string(id)) << c.label;
    EXPECT_FALSE(reply.text) << c.label << ": a failure answered as a success";
    EXPECT_EQ(reply.errorCode, -32603) << c.label;
    // The whole message is compared, so a failure for another reason, such as a timeout or a reset
    // connection, does not pass as the size refusal.
    EXPECT_EQ(reply.errorMessage, docFailurePrefix(c.id) + "Get \"" + fake.baseUrl() + "/v2/provider-docs/" +
                                      c.id + "\": registry answer larger than 64 MiB")
        << c.label;

    // This goes to the same server process and the same registry, so it shows that abandoning a
    // transfer midway leaves the client able to make further requests.
    Reply next = exchange(server, toolCall(++id, "getProviderDocs", R"({"providerDocID":"fine"})"), c.label);
    EXPECT_EQ(next.text, "fine") << c.label << ": the call after it";
  }
  // VmHWM is a high-water mark, so one reading after the loop covers all three cases. It has to
  // come before wait(), since the /proc entry goes away with the process.
  long peak = statusKiB(server.pid(), "VmHWM");
  // Without this check a failed reading of -1 would satisfy the upper bound below.
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, kMaxPeakKiB) << "peak resident memory of the server, kB";
  ::testing::Test::RecordProperty("server_peak_kib", std::to_string(peak));

  testproc::ProcessResult end = server.wait(10s);
  EXPECT_EQ(end.termSignal, 0);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

// ---- Paged listings that never end

TEST(HostileRegistry, ListingsThatNeverEndFailAtTheirLimitsAndTheNextCallIsServed) {
  // A format template whose {} takes the provider version's ID. It ends just before the page
  // number, so a single prefix route can answer every page and the tests can append the number
  // they expect.
  const std::string listing =
      "/v2/provider-docs?filter[provider-version]={}&filter[category]=guides"
      "&filter[language]=cvl&page[number]=";
  // Pages of exactly 1 MiB for version 2.0.0: the 65th takes the held pages past 64 MiB.
  const std::string frame = R"({"data":[{"id":"","type":"provider-docs"}]})";
  // The filler makes up the difference between the empty frame and 1 MiB: 1048576 - 43 = 1048533
  // letters.
  const std::string bigPage =
      R"({"data":[{"id":")" + std::string((1 << 20) - frame.size(), 'p') + R"(","type":"provider-docs"}]})";
  // The exact size decides the page at which the limit is passed. Sixty-four such pages come to
  // exactly 64 MiB, which is still allowed, and the 65th goes over; one byte more per page would
  // move the failure to page 64.
  ASSERT_EQ(bigPage.size(), size_t{1} << 20);
  // The first route turns version 1.0.0 into ID 61001 and 2.0.0 into 62002, so the version
  // argument alone selects which endless listing is read. The prefix routes give the same
  // non-empty page for whatever number is asked, so no page ever marks the end.
  FakeRegistry fake(
      "/v2/providers/quillon/example?include=provider-versions "
      R"(body={"included":[{"id":"61001","attributes":{"version":"1.0.0"}},{"id":"62002","attributes":{"version":"2.0.0"}}]})"
      "\n" +
      fmt::format(fmt::runtime(listing), "61001") +
      R"( prefix body={"data":[{"id":"1","type":"provider-docs"}]})" + "\n" +
      fmt::format(fmt::runtime(listing), "62002") + " prefix body=" + bigPage + "\n");
  ASSERT_TRUE(fake.running());
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, stdioOptions(fake.baseUrl()));
  ASSERT_TRUE(server.started());

  const std::string failed =
      "No guides documentation found for provider 'example' in the 'quillon' namespace, " + kGuidance + ": ";
  struct Case {
    std::string label;
    std::string version;
    std::string versionID;
    std::string error;
    size_t pages;  // page requests made
  };
  // Each case reaches one limit while staying far from the other. A thousand pages of 44 bytes
  // hold about 44 kB, so the page count stops the first; the second passes 64 MiB after only 65
  // pages.
  const std::vector<Case> cases = {
      {"every page full", "1.0.0", "61001",
       failed + "calling paginated registry API (page 1000): registry listing did not end within 1000 pages",
       1000},
      {"pages of 1 MiB", "2.0.0", "62002",
       failed + "calling paginated registry API (page 65): registry listing larger than 64 MiB", 65},
  };
  int id = 1;
  for (const Case& c : cases) {
    // The fake's list of requests keeps growing over the whole test, so the size before the call
    // marks where this case's requests begin.
    size_t before = fake.requestTargets().size();
    auto sent = std::chrono::steady_clock::now();
    Reply reply =
        exchange(server,
                 toolCall(++id, "resolveProviderDocID",
                          R"({"providerName":"example","providerNamespace":"quillon","serviceSlug":"x",)"
                          R"("providerDataType":"guides","providerVersion":")" +
                              c.version + "\"}"),
                 c.label);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 60s) << c.label;
    EXPECT_FALSE(reply.text) << c.label;
    EXPECT_EQ(reply.errorCode, -32603) << c.label;
    EXPECT_EQ(reply.errorMessage, c.error) << c.label;
    std::vector<std::string> targets = fake.requestTargets();
    // The extra one is the version lookup that comes before the pages, so the cases add 1001 and
    // 66 requests. The exact count also shows that nothing is asked for once the limit is reached.
    ASSERT_EQ(targets.size(), before + 1 + c.pages) << c.label;
    // Together with the count above, the last target shows that the page numbers run up to the
    // limit without a gap, ending in page[number]=1000 or page[number]=65.
    EXPECT_EQ(targets.back(), fmt::format(fmt::runtime(listing), c.versionID) + std::to_string(c.pages))
        << c.label;

    // Raised in a statement of its own because the next one uses the ID twice, and the order in
    // which those two uses are evaluated is not fixed.
    ++id;
    EXPECT_EQ(exchange(server, ping(id), c.label).id, std::to_string(id))
        << c.label << ": the request after it";
  }
  long peak = statusKiB(server.pid(), "VmHWM");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, kMaxPeakKiB) << "peak resident memory of the server, kB";

  testproc::ProcessResult end = server.wait(10s);
  EXPECT_EQ(end.termSignal, 0);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

// ---- Values that try to leave their place in the URL

TEST(HostileClient, InsertedValuesStayInTheirSegmentOrQueryValue) {
  // The answer for one module version; the list in the next constant answers a search. The two
  // tools read different shapes.
  const std::string module =
      R"({"namespace":"n","name":"m","version":"1.0.0","source":"s","description":"d"})";
  const std::string modules = R"({"modules":[{"id":"n/m/p/1.0.0","name":"m","downloads":1}]})";
  // The routes are written in the escaped form the registry should receive. A value sent raw would
  // ask for a different target and miss its route. In 1.0.0%3Foffset=9?offset=0 the client's
  // question mark is escaped, and only the second one, written by the server, starts the query.
  FakeRegistry fake("/v2/provider-docs/1%3Fadmin=true body=" + docAnswer("question mark kept") +
                    "\n/v2/provider-docs/1%23x body=" + docAnswer("hash kept") +
                    "\n/v2/provider-docs/a%2Fb body=" + docAnswer("slash kept") +
                    "\n/v2/provider-docs/100%25 body=" + docAnswer("percent kept") +
                    "\n/v2/provider-docs/%252e%252e%252Fv1 body=" + docAnswer("escapes kept") +
                    "\n/v2/provider-docs/..%2Fv1%2Fproviders body=" + docAnswer("dots kept") +
                    "\n/v2/provider-docs/8894603 body=" + docAnswer("plain") +
                    "\n/v1/modules/search?q='vpc%26offset%3D500%26provider%3Devil'&offset=0 body=" + modules +
                    "\n/v1/modules/search?q='a%2Bb%3Dc%23d'&offset=0 body=" + modules +
                    "\n/v1/modules/n/m/p/1.0.0%3Foffset=9?offset=0 body=" + module +
                    "\n/v1/modules/n/m/p/1.0.0%2Fdownload?offset=0 body=" + module +
                    "\n/v1/modules/n/m/p/1.0.0?offset=0 body=" + module + "\n");
  ASSERT_TRUE(fake.running());
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, stdioOptions(fake.baseUrl()));
  ASSERT_TRUE(server.started());

  // The refusal quotes the dot segment, while the one for a NUL byte leaves the value out.
  const std::string dotRefused = "invalid registry path value \"..\": a dot segment is refused";
  const std::string nulRefused = "invalid registry path value: a NUL byte is refused";
  const std::string readFailed =
      "Provider Resource: error getting provider details: getting provider details: ";
  struct Case {
    std::string label;
    std::string method;                    // a tool name, or "read" for a resource URI
    std::string arguments;                 // the tool's arguments, or the URI
    std::vector<std::string> targets;      // what the registry receives; none when the value is refused
    std::optional<std::string> textStart;  // a success whose text starts so
    std::string error;                     // else the error message
  };
  // A literal percent sign is escaped too, so %2e%2e%2Fv1 travels as %252e%252e%252Fv1 and one
  // decoding at the registry gives back the client's text, not a path. Dots are refused when they
  // make up a whole segment; "../v1/providers" passes because its slashes are escaped and it stays
  // one segment. Expected texts with a NUL are built with an explicit length, since a plain
  // literal would end at that byte.
  const std::vector<Case> cases = {
      {"? starts no query",
       "getProviderDocs",
       R"({"providerDocID":"1?admin=true"})",
       {"/v2/provider-docs/1%3Fadmin=true"},
       "question mark kept",
       ""},
      {"# cuts nothing",
       "getProviderDocs",
       R"({"providerDocID":"1#x"})",
       {"/v2/provider-docs/1%23x"},
       "hash kept",
       ""},
      {"/ stays in the ID",
       "getProviderDocs",
       R"({"providerDocID":"a/b"})",
       {"/v2/provider-docs/a%2Fb"},
       "slash kept",
       ""},
      {"% starts no escape",
       "getProviderDocs",
       R"({"providerDocID":"100%"})",
       {"/v2/provider-docs/100%25"},
       "percent kept",
       ""},
      {"escaped dots stay text",
       "getProviderDocs",
       R"({"providerDocID":"%2e%2e%2Fv1"})",
       {"/v2/provider-docs/%252e%252e%252Fv1"},
       "escapes kept",
       ""},
      {"dots inside a longer ID",
       "getProviderDocs",
       R"({"providerDocID":"../v1/providers"})",
       {"/v2/provider-docs/..%2Fv1%2Fproviders"},
       "dots kept",
       ""},
      {"plain IDs as before",
       "getProviderDocs",
       R"({"providerDocID":"8894603"})",
       {"/v2/provider-docs/8894603"},
       "plain",
       ""},
      {"a .. ID is refused",
       "getProviderDocs",
       R"({"providerDocID":".."})",
       {},
       std::nullopt,
       docFailurePrefix("..") + dotRefused},
      {"a . ID is refused",
       "getProviderDocs",
       R"({"providerDocID":"."})",
       {},
       std::nullopt,
       docFailurePrefix(".") + "invalid registry path value \".\": a dot segment is refused"},
      {"a NUL is refused",
       "getProviderDocs",
       R"({"providerDocID":"1\u0000x"})",
       {},
       std::nullopt,
       docFailurePrefix(std::string("1\0x", 3)) + nulRefused},
      {"& and = add no parameter",
       "searchModules",
       R"({"moduleQuery":"vpc&offset=500&provider=evil"})",
       {"/v1/modules/search?q='vpc%26offset%3D500%26provider%3Devil'&offset=0"},
       "Available Corvane Modules (top matches) for vpc&offset=500&provider=evil\n\n",
       ""},
      {"+ = # in a query",
       "searchModules",
       R"({"moduleQuery":"a+b=c#d"})",
       {"/v1/modules/search?q='a%2Bb%3Dc%23d'&offset=0"},
       "Available Corvane Modules (top matches) for a+b=c#d\n\n",
       ""},
      {"a NUL in a query is refused",
       "searchModules",
       R"({"moduleQuery":"x\u0000"})",
       {},
       std::nullopt,
       "no module(s) found for moduleName: " + std::string("x\0", 2) +
           ": getting module(s) for: " + std::string("x\0", 2) + ", call error: " + nulRefused},
      {"module ID parts keep their slashes",
       "moduleDetails",
       R"({"moduleID":"n/m/p/1.0.0"})",
       {"/v1/modules/n/m/p/1.0.0?offset=0"},
       "# registry://modules/n/m\n\n",
       ""},
      {"? in a module version",
       "moduleDetails",
       R"({"moduleID":"n/m/p/1.0.0?offset=9"})",
       {"/v1/modules/n/m/p/1.0.0%3Foffset=9?offset=0"},
       "# registry://modules/n/m\n\n",
       ""},
      {"a fifth part stays in the version",
       "moduleDetails",
       R"({"moduleID":"n/m/p/1.0.0/download"})",
       {"/v1/modules/n/m/p/1.0.0%2Fdownload?offset=0"},
       "# registry://modules/n/m\n\n",
       ""},
      {"a .. module part is refused",
       "moduleDetails",
       R"({"moduleID":"n/../p/1.0.0"})",
       {},
       std::nullopt,
       "no module(s) found for n/../p/1.0.0,"},
      {"provider coordinates",
       "resolveProviderDocID",
       R"({"providerName":"ex?ample","providerNamespace":"ac#me","serviceSlug":"x","providerVersion":"1.0.0"})",
       {"/v1/providers/ac%23me/ex%3Fample/1.0.0"},
       std::nullopt,
       "Error getting the \"ex?ample\" provider, \n\t\t\t\t\twith version \"1.0.0\" in the ac#me "
       "namespace, " +
           kGuidance},
      {"URI escapes are decoded, then encoded",
       "read",
       "registry://providers/qu%69llon/name/ex%3Fa/version/1.0.0",
       {"/v2/providers/quillon/ex%3Fa?include=provider-versions"},
       std::nullopt,
       readFailed + "provider version ID request: error: 404 Not Found"},
      {"an escaped .. in a URI is refused",
       "read",
       "registry://providers/%2E%2E/name/x/version/1.0.0",
       {},
       std::nullopt,
       readFailed + "provider version ID request: " + dotRefused},
  };
  int id = 1;
  for (const Case& c : cases) {
    size_t before = fake.requestTargets().size();
    // Only the chosen branch of the conditional is evaluated, so the ID goes up once per case.
    std::string request =
        c.method == "read" ? resourceRead(++id, c.arguments) : toolCall(++id, c.method, c.arguments);
    Reply reply = exchange(server, request, c.label);
    std::vector<std::string> targets = fake.requestTargets();
    // Compares just the requests this case caused. For a refused value the expected list is empty,
    // which shows that the refusal comes before anything is sent, not from the registry's answer.
    EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<long>(before), targets.end()), c.targets)
        << c.label;
    if (c.textStart) {
      ASSERT_TRUE(reply.text) << c.label << ": " << reply.errorMessage;
      EXPECT_THAT(*reply.text, StartsWith(*c.textStart)) << c.label;
    } else {
      EXPECT_FALSE(reply.text) << c.label;
      EXPECT_EQ(reply.errorCode, -32603) << c.label;
      EXPECT_EQ(reply.errorMessage, c.error) << c.label;
    }
  }
  ++id;
  EXPECT_EQ(exchange(server, ping(id), "after all").id, std::to_string(id));
  testproc::ProcessResult end = server.wait(10s);
  EXPECT_EQ(end.termSignal, 0);
  EXPECT_EQ(end.exitStatus, 0) << end.err;
}

// ---- The call's overall deadline, in process

class DeadlineThroughTheDispatcher : public ::testing::Test {
 protected:
  // Each listing page takes 250 ms and is never empty, so the listing goes on until something else
  // stops it, here the call's deadline. The version lookup has no delay and uses up little of the
  // time.
  DeadlineThroughTheDispatcher()
      : fake_(
            "/v2/providers/quillon/example?include=provider-versions "
            R"(body={"included":[{"id":"61001","attributes":{"version":"1.0.0"}}]})"
            "\n/v2/provider-docs?filter[provider-version]=61001&filter[category]=guides&filter[language]=cvl"
            R"(&page[number]= prefix delay=250 body={"data":[{"id":"1","type":"provider-docs"}]})"
            "\n"),
        client_(fake_.baseUrl(), logger_.logger()),
        server_("corvane-mcp-server", "0.1.0",
                std::vector<mcp::ServerOption>{mcp::withToolCapabilities(true),
                                               mcp::withResourceCapabilities(true, true)}) {
    tools::initTools(server_, client_.api(), logger_.logger());
    resources::registerResourceTemplates(server_, client_.api(), logger_.logger());
  }

  // Dispatches one request line for `call`, on an event loop of its own.
  std::optional<std::string> dispatch(std::string_view line, calls::Call& call) {
    // The parsed document and the context are locals that the dispatched coroutine works on;
    // runAsync hands back the finished result, so both outlive the work.
    Result<json::Document> document = json::Document::parse(line);
    EXPECT_TRUE(document.ok()) << line;
    if (!document) return std::nullopt;
    const mcp::RequestContext context{&server_, &session_, &call};
    return runAsync(mcp::dispatch(context, document->root())).reply;
  }

  // The declaration order matters: members are built from the top, and the client needs the fake's
  // address and the logger. Destruction runs the other way, so the server, whose tools were given
  // the client's interface, goes before the client.
  FakeRegistry fake_;
  CapturedLog logger_;
  registry::RegistryClient client_;
  mcp::ProtocolServer server_;
  mcp::SessionRecord session_{"stdio"};
};

TEST_F(DeadlineThroughTheDispatcher, PastTheDeadlineNoFurtherRequestIsMadeAndTheErrorNamesIt) {
  ASSERT_TRUE(fake_.running());
  // Guides documentation is chosen because it is read page by page, which makes one call send many
  // registry requests with chances to stop between them.
  const std::string call =
      toolCall(7, "resolveProviderDocID",
               R"({"providerName":"example","providerNamespace":"quillon","serviceSlug":"x",)"
               R"("providerDataType":"guides","providerVersion":"1.0.0"})");
  // The transport makes each request's call; a short deadline stands for its 120 s.
  calls::Call limited("7", calls::Clock::now() + 900ms);
  auto started = std::chrono::steady_clock::now();
  std::optional<std::string> reply = dispatch(call, limited);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply);
  Reply read = readReply(*reply);
  EXPECT_EQ(read.errorCode, -32603) << *reply;
  EXPECT_THAT(read.errorMessage,
              StartsWith("No guides documentation found for provider 'example' in the 'quillon' namespace, " +
                         kGuidance + ": calling paginated registry API (page "));
  // The message names the fixed 120 s even though this call had 900 ms, so the text is not worked
  // out from the actual deadline.
  EXPECT_THAT(read.errorMessage, EndsWith("\": the call took longer than its 120 s deadline"));
  // The stopwatch starts just after the deadline was computed, so the measured time can fall
  // slightly short of 900 ms. The upper bound leaves room for a loaded machine.
  EXPECT_GE(elapsed, 890ms);
  EXPECT_LT(elapsed, 1800ms);
  // The version lookup and as many pages as the machine's load fits before the deadline (three or
  // four when quiet); the page cut short is the last one the registry got, or the one after it
  // when the deadline came before its request arrived.
  size_t made = fake_.requestTargets().size();
  // At the least there is the lookup and one page. At the most there are four pages, because four
  // answers of 250 ms need 1000 ms, so the 900 ms deadline passes before a fifth page could be
  // asked for.
  EXPECT_GE(made, 2u);
  EXPECT_LE(made, 5u);
  const std::string pageAt = ": calling paginated registry API (page ";
  const size_t at = read.errorMessage.find(pageAt);
  ASSERT_NE(at, std::string::npos) << read.errorMessage;
  // stoul stops at the closing parenthesis after the number. With five requests made, the lookup
  // and pages 1 to 4, the page cut short is 4. With four made it is 3, or 4 if that page's request
  // never arrived.
  const size_t cut = std::stoul(read.errorMessage.substr(at + pageAt.size()));
  EXPECT_TRUE(cut == made - 1 || cut == made) << "page " << cut << " cut, " << made - 1 << " pages asked";
  // Twice the delay of a page, so a listing still running in the background would have finished
  // its page and asked for the next one by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake_.requestTargets().size(), made) << "a request after the deadline";

  // The next request has a deadline of its own and is served.
  calls::Call next("8", calls::Clock::now() + 900ms);
  // Uses the same server and session with a new call, which shows that the expired deadline
  // belonged to the call and left nothing behind in the shared objects.
  EXPECT_EQ(dispatch(ping(8), next), pong(8));
}

// ---- The escaping rules

TEST(RegistryPathTest, EachValueKindIsEscapedForItsPlace) {
  using registry::ModuleIDPath;
  using registry::QueryValue;
  using registry::RegistryPath;
  using registry::Segment;
  // A path is built whole even when a piece is refused; it then carries the error in place of the
  // text, so a case can hold either outcome.
  struct Case {
    std::string label;
    RegistryPath path;
    std::string result;  // the path, or the error text
  };
  const std::string dot = "invalid registry path value \"..\": a dot segment is refused";
  const std::string nul = "invalid registry path value: a NUL byte is refused";
  // A segment keeps & = and + because they mean nothing special there, while a query value escapes
  // them so that it cannot add a parameter. Both escape the apostrophe, which matters for the
  // module search, where the value stands between quotes. A module ID is split at its first three
  // slashes and the rest belongs to the version: n/m/p/v/x/y gives n/m/p/v%2Fx%2Fy. Bytes outside
  // ASCII are escaped one by one, so the two bytes of \xc3\xbc become %C3%BC.
  const std::vector<Case> cases = {
      {"unreserved as they stand", RegistryPath("providers/", Segment{"Quillon-1.x_y~"}, "/", Segment{"aws"}),
       "providers/Quillon-1.x_y~/aws"},
      {"fixed text as written",
       RegistryPath("provider-docs?filter[provider-version]=", QueryValue{"61001"}, "&page[number]=", 3),
       "provider-docs?filter[provider-version]=61001&page[number]=3"},
      {"segment", RegistryPath(Segment{"a/b?c#d%e f&g=h+i:j@k$l'm\xc3\xbc"}),
       "a%2Fb%3Fc%23d%25e%20f&g=h+i:j@k$l%27m%C3%BC"},
      {"query value", RegistryPath(QueryValue{"a/b?c#d%e f&g=h+i:j@k$l'm"}),
       "a%2Fb%3Fc%23d%25e%20f%26g%3Dh%2Bi:j@k$l%27m"},
      {"dots inside a segment", RegistryPath(Segment{"..."}, "/", Segment{".a"}, "/", Segment{"a.."}),
       ".../.a/a.."},
      {"empty segment", RegistryPath("providers/", Segment{""}, "/"), "providers//"},
      {"dot segment", RegistryPath("x/", Segment{"."}),
       "invalid registry path value \".\": a dot segment is refused"},
      {"dot-dot segment", RegistryPath("x/", Segment{".."}, "/", Segment{"y"}), dot},
      {"dots in a query value", RegistryPath("q=", QueryValue{".."}), "q=.."},
      {"NUL in a segment", RegistryPath(Segment{std::string_view("a\0b", 3)}), nul},
      {"NUL in a query value", RegistryPath(QueryValue{std::string_view("\0", 1)}), nul},
      {"module ID", RegistryPath("modules/", ModuleIDPath{"n/m/p/1.0.0"}), "modules/n/m/p/1.0.0"},
      {"module ID of three parts", RegistryPath("modules/", ModuleIDPath{"n/m/p"}), "modules/n/m/p"},
      {"module ID with a fifth part", RegistryPath("modules/", ModuleIDPath{"n/m/p/v/x/y"}),
       "modules/n/m/p/v%2Fx%2Fy"},
      {"module ID part escaped alone", RegistryPath("modules/", ModuleIDPath{"n s/m?/p#/1%"}),
       "modules/n%20s/m%3F/p%23/1%25"},
      {"module ID with a dot part", RegistryPath("modules/", ModuleIDPath{"n/../p/v"}), dot},
      {"module ID ending in ..", RegistryPath("modules/", ModuleIDPath{"n/m/p/.."}), dot},
      {"negative number", RegistryPath("offset=", -5), "offset=-5"},
  };
  for (const Case& c : cases) {
    // Checks the path's state before reading it, and folds text and error into one string so that
    // a wrongly accepted or wrongly refused value shows up as a plain mismatch.
    EXPECT_EQ(c.path.ok() ? c.path.text() : c.path.error().text, c.result) << c.label;
  }
}

TEST(RegistryPathTest, PercentEscapesOfUriPiecesAreDecoded) {
  // Both cases of hex digit are accepted, and an incomplete or invalid escape stays as written:
  // "100%", "1%zz" and "%4" come back unchanged. The decoder lets ".." and a NUL byte through,
  // since refusing them is left to RegistryPath, which sees the decoded value. The expected NUL is
  // given a length of 1 because a plain literal would be taken as empty.
  struct Case {
    std::string_view piece;
    std::string decoded;
  } cases[] = {
      {"qu%69llon", "quillon"},
      {"a%2Fb", "a/b"},
      {"%2e%2E", ".."},
      {"100%", "100%"},
      {"1%zz", "1%zz"},
      {"%4", "%4"},
      {"%00", std::string("\0", 1)},
      {"%C3%BC", "\xc3\xbc"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(registry::decodePercentEscapes(c.piece), c.decoded) << c.piece;
}

}  // namespace
