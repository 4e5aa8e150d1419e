// The http command end to end: raw HTTP exchanges with the built server, start-up refusals, the
// drain on SIGTERM, a slow client, many concurrent clients and two replicas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/fake_registry_fixture.h"
#include "tests/golden.h"
#include "tests/http_test_client.h"
#include "tests/jsonrpc_lines.h"
#include "tests/loopback.h"
#include "tests/owned_fd.h"
#include "tests/process_util.h"
#include "tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using httptest::Connection;
using httptest::post;
using httptest::ServerProcess;
using ::testing::HasSubstr;

// Registry requests of the table never leave the machine; port 9 on loopback refuses them.
constexpr char kNoRegistry[] = "http://127.0.0.1:9";
// The guarded server's secret. The WrongToken row sends it one character short, and the log test
// searches standard error for this exact text, so it must not be a string the server would print
// for another reason.
constexpr char kToken[] = "t0ken-Secret";
constexpr char kAllowedOrigin[] = "https://app.example";
constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// Read at run time, so it cannot be constexpr like its neighbours. The body of the HTTP reply is
// compared with it byte for byte, so a change in member order or spacing fails the test as well.
const std::string kInitializeReply = golden("mcp/initialize_reply.json");
// The id is a string on purpose of the replies below: an answer must echo "p-1" with its quotes,
// while most other bodies use numeric ids.
constexpr char kPing[] = R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})";
constexpr char kPingReply[] = R"({"jsonrpc":"2.0","id":"p-1","result":{}})";
constexpr char kJson[] = "application/json";

// Builds a request head with no body and no Content-Length. Each line in `headers` must end in
// CRLF itself, because the CRLF added last is the blank line that ends the head. A caller that
// needs body bytes appends them to the result, as the malformed chunk row does.
std::string bareRequest(std::string_view method, std::string_view target, std::string_view headers = {}) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(headers) + "\r\n";
}

// Leaves Host, Content-Type and Accept to the caller, so that a row can omit or spoil one of them;
// `headers` must end in CRLF. Content-Length is counted from the body, which keeps the message
// framing valid while the headers under test vary.
std::string postWithHeaders(std::string_view headers, std::string_view body) {
  return "POST /mcp HTTP/1.1\r\n" + std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A ping whose Accept header is `accept`.
std::string withAccept(std::string_view accept) {
  return postWithHeaders(
      "Host: localhost\r\nContent-Type: application/json\r\nAccept: " + std::string(accept) + "\r\n", kPing);
}

// Chooses which of the suite's two running servers gets the request: the one without a token or
// the one with a token and a list of allowed origins.
enum class Server { Open, WithToken };

// The defaults let a row stop after the status. Leaving out the body differs from giving an empty
// one: std::nullopt skips the comparison, while "" demands that the reply has no body.
struct ExchangeCase {
  ExchangeCase(std::string name, Server server, std::string request, int status,
               std::optional<std::string> body = std::nullopt,
               std::vector<std::pair<std::string, std::string>> headers = {},
               std::vector<std::string> absent = {})
      : name(std::move(name)),
        server(server),
        request(std::move(request)),
        status(status),
        body(std::move(body)),
        headers(std::move(headers)),
        absent(std::move(absent)) {}

  // Becomes the last part of the gtest name through the lambda that ends each table. It must
  // therefore be unique within its table and consist of letters, digits and underscores, or gtest
  // rejects it when it registers the tests.
  std::string name;
  Server server;
  std::string request;
  int status;
  std::optional<std::string> body;                           // exact, when given
  std::vector<std::pair<std::string, std::string>> headers;  // expected, names in lower case
  // Header names in lower case that the reply must not carry. They are checked with has(), apart
  // from `headers`, which compares values.
  std::vector<std::string> absent;
};

// Runs each row against servers that outlive it. gtest makes a new fixture object per row, so the
// processes are kept in static members instead of being started hundreds of times over. Rows share
// a server but not a connection, so no row may depend on what another one sent.
class HttpExchange : public ::testing::TestWithParam<ExchangeCase> {
 protected:
  // Each INSTANTIATE_TEST_SUITE_P below forms a suite of its own (Cases, BrowserClients,
  // ModernRevision), and gtest calls this once for each of them. The pointers are assigned afresh
  // every time, after the teardown of the suite before has deleted the old servers.
  static void SetUpTestSuite() {
    open_ = new ServerProcess(kNoRegistry);
    // Token and origin list come through the environment. The list has a space before its first
    // item and after the comma, so the rows that use kAllowedOrigin, the second item, also depend
    // on the items being trimmed.
    guarded_ = new ServerProcess(
        kNoRegistry, {},
        {{"CORVANE_MCP_TOKEN", kToken},
         {"CORVANE_ALLOWED_ORIGINS", " https://x.example, " + std::string(kAllowedOrigin)}});
  }
  static void TearDownTestSuite() {
    delete open_;
    delete guarded_;
  }
  static ServerProcess* open_;
  static ServerProcess* guarded_;
};
// Static data members that are not inline need one definition outside the class; without these two
// lines the test would not link.
ServerProcess* HttpExchange::open_ = nullptr;
ServerProcess* HttpExchange::guarded_ = nullptr;

// Sends the row's raw bytes to the chosen server and compares just what the row states: the status
// in each case, the body if one is given, the listed header values, and the headers that must be
// missing.
TEST_P(HttpExchange, AnswersWithStatusHeadersAndBody) {
  const ExchangeCase& c = GetParam();
  ServerProcess& server = c.server == Server::Open ? *open_ : *guarded_;
  // A port of 0 is taken to mean that the server did not come up. Stopping here gives one clear
  // failure per row instead of a confusing connection error.
  ASSERT_NE(server.port(), 0);
  // Each row opens its own connection, because some answers, such as the 413 for a large body,
  // close theirs and would otherwise cut off the next row.
  Connection connection(server.port());
  ASSERT_TRUE(connection.connected());
  std::optional<httptest::Reply> reply = connection.exchange(c.request);
  // Has to be an ASSERT: the lines below dereference the reply, which is empty when none arrived.
  ASSERT_TRUE(reply) << "no reply";
  // Prints the body on a mismatch, since a refusal's text tells which check turned the request
  // away.
  EXPECT_EQ(reply->status, c.status) << reply->body;
  if (c.body) {
    EXPECT_EQ(reply->body, *c.body);
  }
  for (const auto& [name, value] : c.headers) EXPECT_EQ(reply->headers[name], value) << name;
  for (const std::string& name : c.absent) EXPECT_FALSE(reply->has(name)) << name;
  // Applies to all rows, the ones that send an Mcp-Session-Id of their own included: the server
  // must neither issue a session nor echo the client's.
  EXPECT_FALSE(reply->has("mcp-session-id")) << "no session is ever issued";
}

// A complete header line with its CRLF, held as a std::string so that rows can put further header
// lines behind it with +.
const std::string kBearer = std::string("Authorization: Bearer ") + kToken + "\r\n";

// Requests with an id get 200, even for an unknown method; notifications and client results get
// 202 with an empty body; bodies that are no valid message get 400. The id 12345678901234567890
// lies above 2^53, so a server that kept it as a double would echo other digits. The large-body
// row announces 4194305 bytes, one more than 4 * 1024 * 1024, and sends a single one: the 413 must
// come from Content-Length alone, without waiting for the rest.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpExchange,
    ::testing::Values(
        ExchangeCase{"InitializeGetsTheStdioReplyBytes",
                     Server::Open,
                     post(kInitialize),
                     200,
                     kInitializeReply,
                     {{"content-type", kJson}}},
        ExchangeCase{"ClientSessionIdIsIgnored", Server::Open, post(kPing, "Mcp-Session-Id: abc-123\r\n"),
                     200, kPingReply},
        ExchangeCase{"IdPastDoublePrecisionIsEchoedAsWritten", Server::Open,
                     post(R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})"), 200,
                     R"({"jsonrpc":"2.0","id":12345678901234567890,"result":{}})"},
        ExchangeCase{"NotificationIsAccepted",
                     Server::Open,
                     post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
                     202,
                     "",
                     {},
                     {"content-type"}},
        ExchangeCase{"ClientResultIsAccepted", Server::Open, post(R"({"jsonrpc":"2.0","id":5,"result":{}})"),
                     202, ""},
        ExchangeCase{"UnknownMethodIsAnAnsweredRequest", Server::Open,
                     post(R"({"jsonrpc":"2.0","id":2,"method":"nope"})"), 200,
                     R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method nope not found"}})"},
        ExchangeCase{"BrokenJsonIsAParseError",
                     Server::Open,
                     post(R"({"jsonrpc":)"),
                     400,
                     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
                     {{"content-type", kJson}}},
        ExchangeCase{"EmptyBodyIsAParseError", Server::Open, post(""), 400,
                     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        ExchangeCase{
            "BatchIsNotARequest", Server::Open, post("[" + std::string(kPing) + "]"), 400,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
        ExchangeCase{
            "MissingJsonRpcVersionIsAnInvalidRequest", Server::Open, post(R"({"id":3,"method":"ping"})"), 400,
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
        ExchangeCase{"GetHasNoStream",
                     Server::Open,
                     bareRequest("GET", "/mcp", "Accept: text/event-stream\r\n"),
                     405,
                     std::nullopt,
                     {{"allow", "POST"}}},
        ExchangeCase{"DeleteHasNoSession",
                     Server::Open,
                     bareRequest("DELETE", "/mcp", "Mcp-Session-Id: x\r\n"),
                     405,
                     std::nullopt,
                     {{"allow", "POST"}}},
        ExchangeCase{
            "AcceptWithoutJson", Server::Open,
            postWithHeaders(
                "Host: localhost\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n", kPing),
            406},
        ExchangeCase{"NoAccept", Server::Open,
                     postWithHeaders("Host: localhost\r\nContent-Type: application/json\r\n", kPing), 406},
        ExchangeCase{
            "AcceptAnything", Server::Open,
            postWithHeaders("Host: localhost\r\nContent-Type: application/json\r\nAccept: */*\r\n", kPing),
            200, kPingReply},
        // Accept as RFC 9110 reads it: a weight of 0 refuses, and the most specific range decides.
        ExchangeCase{"AcceptJsonWithWeightZero", Server::Open, withAccept("application/json;q=0"), 406},
        ExchangeCase{"AcceptJsonWithWeightZeroInCapitals", Server::Open,
                     withAccept("Application/JSON ; Q=0.000"), 406},
        ExchangeCase{"AcceptAnyApplicationType", Server::Open, withAccept("text/html, application/*"), 200,
                     kPingReply},
        ExchangeCase{"AcceptAnythingWithWeightZero", Server::Open, withAccept("*/*;q=0"), 406},
        ExchangeCase{"AcceptAnythingButJson", Server::Open, withAccept("*/*, application/json;q=0"), 406},
        ExchangeCase{"AcceptJsonOverARefusedApplicationRange", Server::Open,
                     withAccept("application/*;q=0, application/json;q=0.5"), 200, kPingReply},
        ExchangeCase{"AcceptJsonWithParameters", Server::Open,
                     withAccept("Application/JSON; charset=utf-8; q=0.8"), 200, kPingReply},
        ExchangeCase{"AcceptJsonOnlyInsideAQuotedParameter", Server::Open,
                     withAccept(R"(text/plain;note="a,application/json", text/html)"), 406},
        ExchangeCase{"AcceptJsonWithAMalformedWeight", Server::Open, withAccept("application/json;q=2"), 406},
        ExchangeCase{
            "ContentTypeNotJson", Server::Open,
            postWithHeaders("Host: localhost\r\nContent-Type: text/plain\r\nAccept: application/json\r\n",
                            kPing),
            415},
        ExchangeCase{"ContentTypeWithCharset", Server::Open,
                     postWithHeaders("Host: localhost\r\nContent-Type: Application/JSON; "
                                     "charset=utf-8\r\nAccept: application/json\r\n",
                                     kPing),
                     200, kPingReply},
        ExchangeCase{"BodyOverFourMiB",
                     Server::Open,
                     "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: "
                     "application/json\r\nContent-Length: 4194305\r\n\r\n{",
                     413,
                     std::nullopt,
                     {{"connection", "close"}}},
        // Refused as the 2026-07-28 revision refuses any revision it does not serve, so that a client
        // can read the supported list (a plain-text 400 before).
        ExchangeCase{
            "UnknownProtocolVersionHeader",
            Server::Open,
            post(kPing, "MCP-Protocol-Version: 2099-01-01\r\n"),
            400,
            R"({"jsonrpc":"2.0","id":"p-1","error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28","2024-11-05"],"requested":"2099-01-01"}}})",
            {{"content-type", kJson}}},
        ExchangeCase{"KnownProtocolVersionHeader", Server::Open,
                     post(kPing, "MCP-Protocol-Version: 2025-06-18\r\n"), 200, kPingReply},
        ExchangeCase{
            "ForeignHostOnLoopback", Server::Open,
            postWithHeaders("Host: evil.example:8080\r\nContent-Type: application/json\r\nAccept: */*\r\n",
                            kPing),
            403},
        ExchangeCase{
            "LoopbackHostNames", Server::Open,
            postWithHeaders("Host: [::1]:8080\r\nContent-Type: application/json\r\nAccept: */*\r\n", kPing),
            200, kPingReply},
        ExchangeCase{"ForeignOrigin", Server::Open, post(kPing, "Origin: http://evil.example\r\n"), 403},
        ExchangeCase{"LoopbackOrigin", Server::Open, post(kPing, "Origin: http://localhost:6274\r\n"), 200,
                     kPingReply},
        ExchangeCase{"HealthCheck", Server::Open, bareRequest("GET", "/healthz"), 200, "ok"},
        ExchangeCase{"UnknownPath", Server::Open, bareRequest("GET", "/"), 404},
        ExchangeCase{
            "NoToken", Server::WithToken, post(kPing), 401, std::nullopt, {{"www-authenticate", "Bearer"}}},
        ExchangeCase{"WrongToken",
                     Server::WithToken,
                     post(kPing, "Authorization: Bearer t0ken-Secre\r\n"),
                     401,
                     std::nullopt,
                     {{"www-authenticate", "Bearer"}}},
        ExchangeCase{"TokenAsBasic", Server::WithToken,
                     post(kPing, std::string("Authorization: Basic ") + kToken + "\r\n"), 401},
        ExchangeCase{"RightToken", Server::WithToken, post(kPing, kBearer), 200, kPingReply},
        ExchangeCase{"GetWithRightToken", Server::WithToken, bareRequest("GET", "/mcp", kBearer), 405},
        ExchangeCase{"HealthCheckNeedsNoToken", Server::WithToken, bareRequest("GET", "/healthz"), 200, "ok"},
        ExchangeCase{"OriginFromTheAllowedList", Server::WithToken,
                     post(kPing, kBearer + "Origin: " + kAllowedOrigin + "\r\n"), 200, kPingReply},
        ExchangeCase{"OriginNotInTheList", Server::WithToken,
                     post(kPing, kBearer + "Origin: https://app.example.evil\r\n"), 403}),
    [](const auto& info) { return info.param.name; });

// Browsers: a page of an allowed origin gets a preflight answer before any credentials, and may read
// every answer of /mcp, refusals included; other origins and requests without Origin get nothing more.
constexpr char kLoopbackPage[] = "http://localhost:6274";
// Used as the `absent` list of rows that must give a browser nothing. With "vary" in it, an answer
// to a request without Origin must not carry that header either.
const std::vector<std::string> kCorsHeaders = {
    "access-control-allow-origin", "vary", "access-control-expose-headers", "access-control-allow-methods"};

// The request a browser sends before a cross-origin POST. It has no Authorization header, as
// browsers send none on a preflight, so a server with a token must answer it before checking
// credentials. Another `target` shows that the same request to /healthz is treated as a plain
// OPTIONS.
std::string preflight(std::string_view origin, std::string_view target = "/mcp") {
  return bareRequest(
      "OPTIONS", target,
      "Origin: " + std::string(origin) +
          "\r\nAccess-Control-Request-Method: POST\r\n"
          "Access-Control-Request-Headers: authorization,content-type,mcp-protocol-version\r\n");
}

std::vector<std::pair<std::string, std::string>> readableBy(const std::string& origin) {
  return {{"access-control-allow-origin", origin},
          {"vary", "Origin"},
          {"access-control-expose-headers", "WWW-Authenticate"}};
}

// The rows fix the order of the checks. An allowed origin's preflight gets 204 without a token, a
// foreign origin gets 403 without CORS headers, and OPTIONS without Origin goes the ordinary way:
// 405 on the open server, 401 on the guarded one, so the token is checked before the method.
// Refusals made while the request is still being read, such as 413 or the 400 for the chunk size
// "zz", which is no hexadecimal number, must carry the CORS headers too.
INSTANTIATE_TEST_SUITE_P(
    BrowserClients, HttpExchange,
    ::testing::Values(
        ExchangeCase{"PreflightFromALoopbackOrigin",
                     Server::Open,
                     preflight(kLoopbackPage),
                     204,
                     "",
                     {{"access-control-allow-origin", kLoopbackPage},
                      {"vary", "Origin"},
                      {"access-control-allow-methods", "POST"},
                      {"access-control-allow-headers",
                       "Authorization, Content-Type, Accept, MCP-Protocol-Version, Mcp-Method, Mcp-Name, "
                       "Last-Event-ID"},
                      {"access-control-max-age", "7200"}},
                     {"content-type", "content-length", "allow"}},
        ExchangeCase{
            "PreflightFromAListedOriginNeedsNoToken",
            Server::WithToken,
            preflight(kAllowedOrigin),
            204,
            "",
            {{"access-control-allow-origin", kAllowedOrigin}, {"access-control-allow-methods", "POST"}},
            {"www-authenticate"}},
        ExchangeCase{"PreflightFromAForeignOrigin",
                     Server::WithToken,
                     preflight("https://evil.example"),
                     403,
                     std::nullopt,
                     {},
                     kCorsHeaders},
        ExchangeCase{"PreflightFromAForeignOriginOnAnOpenServer",
                     Server::Open,
                     preflight("http://evil.example"),
                     403,
                     std::nullopt,
                     {},
                     kCorsHeaders},
        ExchangeCase{"OptionsWithoutOriginIsNoPreflight",
                     Server::Open,
                     bareRequest("OPTIONS", "/mcp"),
                     405,
                     std::nullopt,
                     {{"allow", "POST"}},
                     kCorsHeaders},
        ExchangeCase{"OptionsWithoutOriginNeedsTheToken",
                     Server::WithToken,
                     bareRequest("OPTIONS", "/mcp"),
                     401,
                     std::nullopt,
                     {{"www-authenticate", "Bearer"}},
                     kCorsHeaders},
        ExchangeCase{"OptionsOfTheHealthCheckIsNoPreflight",
                     Server::Open,
                     preflight(kLoopbackPage, "/healthz"),
                     405,
                     std::nullopt,
                     {{"allow", "GET"}},
                     kCorsHeaders},
        ExchangeCase{"AnswerToALoopbackPage", Server::Open, post(kPing, "Origin: http://localhost:6274\r\n"),
                     200, kPingReply, readableBy(kLoopbackPage)},
        ExchangeCase{"AnswerToAListedPage", Server::WithToken,
                     post(kPing, kBearer + "Origin: " + kAllowedOrigin + "\r\n"), 200, kPingReply,
                     readableBy(kAllowedOrigin)},
        ExchangeCase{"AnswerKeepsTheOriginAsSent", Server::WithToken,
                     post(kPing, kBearer + "Origin: HTTPS://App.Example\r\n"), 200, kPingReply,
                     readableBy("HTTPS://App.Example")},
        ExchangeCase{"NotificationToAListedPage", Server::WithToken,
                     post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                          kBearer + "Origin: " + kAllowedOrigin + "\r\n"),
                     202, "", readableBy(kAllowedOrigin)},
        ExchangeCase{"MissingTokenIsReadableByAListedPage", Server::WithToken,
                     post(kPing, "Origin: " + std::string(kAllowedOrigin) + "\r\n"), 401, std::nullopt,
                     [] {
                       // A lambda called on the spot, because the row needs the common list plus
                       // one more entry inside an initializer. Both parts matter: the challenge is
                       // useless to a page that may not read the answer.
                       auto headers = readableBy(kAllowedOrigin);
                       headers.emplace_back("www-authenticate", "Bearer");
                       return headers;
                     }()},
        ExchangeCase{
            "ForeignHostIsReadableByALoopbackPage", Server::Open,
            postWithHeaders("Host: evil.example:8080\r\nOrigin: http://localhost:6274\r\nContent-Type: "
                            "application/json\r\nAccept: */*\r\n",
                            kPing),
            403, std::nullopt, readableBy(kLoopbackPage)},
        ExchangeCase{"NotAcceptableIsReadableByALoopbackPage", Server::Open,
                     postWithHeaders("Host: localhost\r\nOrigin: http://localhost:6274\r\nContent-Type: "
                                     "application/json\r\n",
                                     kPing),
                     406, std::nullopt, readableBy(kLoopbackPage)},
        ExchangeCase{"TooLargeBodyIsReadableByAListedPage", Server::WithToken,
                     bareRequest("POST", "/mcp",
                                 "Content-Type: application/json\r\nAccept: application/json\r\n" + kBearer +
                                     "Origin: " + kAllowedOrigin + "\r\nContent-Length: 4194305\r\n"),
                     413, std::nullopt, readableBy(kAllowedOrigin)},
        ExchangeCase{"MalformedBodyIsReadableByAListedPage", Server::WithToken,
                     bareRequest("POST", "/mcp",
                                 "Content-Type: application/json\r\nAccept: application/json\r\n" + kBearer +
                                     "Origin: " + kAllowedOrigin + "\r\nTransfer-Encoding: chunked\r\n") +
                         "zz\r\n\r\n",
                     400, "Bad Request: malformed HTTP request", readableBy(kAllowedOrigin)},
        ExchangeCase{"ForeignOriginGetsNoCorsHeaders",
                     Server::Open,
                     post(kPing, "Origin: http://evil.example\r\n"),
                     403,
                     std::nullopt,
                     {},
                     kCorsHeaders},
        ExchangeCase{
            "NoOriginGetsNoCorsHeaders", Server::Open, post(kPing), 200, kPingReply, {}, kCorsHeaders}),
    [](const auto& info) { return info.param.name; });

// The 2026-07-28 revision over HTTP: headers mirror the body, and its refusals have their statuses.
constexpr char kModernMeta[] =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// `params` holds the members of the params object without braces, and the comma before _meta is
// added only when there are some. modernBody("ping") ends in "params":{"_meta":{...}}}, while a
// `params` of "name":"x" gives "params":{"name":"x","_meta":{...}}}. Nothing is escaped, so the
// arguments must already be valid JSON text. The id is always 1, which toolError() and mismatch()
// rely on.
std::string modernBody(std::string_view method, std::string_view params = {}) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + std::string(method) + R"(","params":{)" +
         std::string(params) + (params.empty() ? "" : ",") + kModernMeta + "}}";
}

// MCP-Protocol-Version and Mcp-Method for `method`, then `extra`.
std::string modernHeaders(std::string_view method, std::string_view extra = {}) {
  // Mcp-Name is not added here. Rows for tools/call and resources/read pass it in `extra`, ending
  // in CRLF, unless its absence is what they test.
  return "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: " + std::string(method) + "\r\n" +
         std::string(extra);
}

// Written out in full because modernBody() has no way to add a member to _meta, and logLevel has
// to stand there. Its tool and arguments are those of the row without a level, so the difference
// in the answer's content type comes from the level.
constexpr char kLoggedCall[] =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"getProviderDocs","arguments":{"providerDocID":"1"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/logLevel":"error"}}})";

// A tool's failure as the 2026-07-28 revision answers it: a result the model reads.
std::string toolError(std::string_view text) {
  // `text` goes into the JSON unescaped, so it must hold no quotes or backslashes. The reply is
  // compared as a whole, so a new server version or another member order has to be carried over
  // here and into the discover row.
  return R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","content":[{"type":"text","text":")" +
         std::string(text) +
         R"("}],"isError":true,"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"corvane-mcp-server","version":"0.1.0"}}}})";
}

// The error body shared by the refusals of a header: missing, different from the body or not
// decodable. As its id is fixed to 1, it fits requests built with modernBody() and not kPing,
// whose id is "p-1".
std::string mismatch(std::string_view message) {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":")" + std::string(message) + R"("}})";
}

// Status and era go together. A modern request whose headers or _meta do not hold up gets 400 and
// an unknown method gets 404, whereas a legacy unknown method is answered with 200. A revision
// such as 2025-06-18 is accepted as a header over a legacy body but refused inside _meta. Tool
// failures stay 200 with isError set, because the call itself was answered. For an event stream
// the request needs both a log level and an Accept header that does not refuse one.
INSTANTIATE_TEST_SUITE_P(
    ModernRevision, HttpExchange,
    ::testing::Values(
        ExchangeCase{
            "DiscoverNeedsNoInitialize",
            Server::Open,
            post(modernBody("server/discover"), modernHeaders("server/discover")),
            200,
            R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","supportedVersions":["2026-07-28","2024-11-05"],"capabilities":{"completions":{},"logging":{},"resources":{},"tools":{}},"instructions":"Every tool reads the public Corvane Registry. Provider documentation takes two calls: resolveProviderDocID lists the documents of a provider version with their providerDocID, then getProviderDocs fetches one document by that ID; never guess an ID. resolveProviderDocID looks the provider up in the namespace given, and in the \"quillon\" namespace when none is given or that one does not hold the provider. Modules take two calls too: searchModules lists matching modules with their moduleID (namespace/name/provider/version), then moduleDetails gives one module version's inputs, outputs, provider dependencies and examples by that ID.","ttlMs":3600000,"cacheScope":"public","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"corvane-mcp-server","version":"0.1.0"}}}})",
            {{"content-type", kJson}}},
        // The header and _meta are compared before either revision is judged, so two that differ are a
        // mismatch even when neither is served.
        ExchangeCase{
            "UnknownVersionInTheBodyUnderAModernHeader", Server::Open,
            post(
                R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"v999.0.0","io.modelcontextprotocol/clientCapabilities":{}}}})",
                modernHeaders("tools/list")),
            400,
            mismatch("Header mismatch: MCP-Protocol-Version header value '2026-07-28' does not match body "
                     "value 'v999.0.0'")},
        ExchangeCase{
            "UnknownVersionHeaderOnAModernBody", Server::Open,
            post(modernBody("tools/list"), "MCP-Protocol-Version: 2030-01-01\r\nMcp-Method: tools/list\r\n"),
            400,
            mismatch("Header mismatch: MCP-Protocol-Version header value '2030-01-01' does not match body "
                     "value '2026-07-28'")},
        // A revision that server/discover does not list is refused, named in the header or in _meta.
        ExchangeCase{
            "UnknownVersionHeaderOnANotification", Server::Open,
            post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                 "MCP-Protocol-Version: 2027-01-01\r\n"),
            400,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28","2024-11-05"],"requested":"2027-01-01"}}})"},
        ExchangeCase{
            "NegotiatedRevisionInTheBody", Server::Open,
            post(
                R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
                "MCP-Protocol-Version: 2025-11-25\r\nMcp-Method: tools/list\r\n"),
            400,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28","2024-11-05"],"requested":"2025-11-25"}}})"},
        ExchangeCase{
            "NegotiatedRevisionInTheBodyWithoutAHeader", Server::Open,
            post(
                R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})"),
            400,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28","2024-11-05"],"requested":"2025-06-18"}}})"},
        ExchangeCase{
            "ModernHeaderWithoutTheVersionInMeta", Server::Open,
            post(
                R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}}})",
                modernHeaders("tools/list")),
            400,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"_meta member io.modelcontextprotocol/protocolVersion is required"}})"},
        ExchangeCase{
            "MissingClientCapabilities", Server::Open,
            post(
                R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
                modernHeaders("tools/list")),
            400,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"_meta member io.modelcontextprotocol/clientCapabilities is required"}})"},
        ExchangeCase{
            "MethodHeaderMismatch", Server::Open,
            post(modernBody("tools/list"), modernHeaders("resources/list")), 400,
            mismatch("Header mismatch: Mcp-Method header value 'resources/list' does not match body value "
                     "'tools/list'")},
        ExchangeCase{"MethodHeaderMissing", Server::Open,
                     post(modernBody("tools/list"), "MCP-Protocol-Version: 2026-07-28\r\n"), 400,
                     mismatch("Header mismatch: Mcp-Method header is missing")},
        ExchangeCase{"VersionHeaderMissing", Server::Open,
                     post(modernBody("tools/list"), "Mcp-Method: tools/list\r\n"), 400,
                     mismatch("Header mismatch: MCP-Protocol-Version header is missing")},
        ExchangeCase{
            "LegacyVersionHeaderOnAModernBody", Server::Open,
            post(modernBody("tools/list"), "MCP-Protocol-Version: 2025-06-18\r\nMcp-Method: tools/list\r\n"),
            400,
            mismatch("Header mismatch: MCP-Protocol-Version header value '2025-06-18' does not match body "
                     "value '2026-07-28'")},
        // A body without _meta under a modern header is a modern request missing its revision.
        ExchangeCase{
            "ModernVersionHeaderOnALegacyBody", Server::Open, post(kPing, modernHeaders("ping")), 400,
            R"({"jsonrpc":"2.0","id":"p-1","error":{"code":-32602,"message":"_meta member io.modelcontextprotocol/protocolVersion is required"}})"},
        ExchangeCase{
            "NameHeaderMismatch", Server::Open,
            post(modernBody("resources/read", R"("uri":"registry://a")"),
                 modernHeaders("resources/read", "Mcp-Name: registry://b\r\n")),
            400,
            mismatch("Header mismatch: Mcp-Name header value 'registry://b' does not match body value "
                     "'registry://a'")},
        ExchangeCase{"NameHeaderMissing", Server::Open,
                     post(modernBody("tools/call", R"("name":"noSuchTool","arguments":{})"),
                          modernHeaders("tools/call")),
                     400, mismatch("Header mismatch: Mcp-Name header is missing")},
        // "nöSuchTool" sent in the base64 form the revision prescribes for a name that is not ASCII.
        ExchangeCase{
            "Base64NameHeaderIsDecoded", Server::Open,
            post(modernBody("tools/call", "\"name\":\"n\xc3\xb6SuchTool\",\"arguments\":{}"),
                 modernHeaders("tools/call", "Mcp-Name: =?base64?bsO2U3VjaFRvb2w=?=\r\n")),
            200,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602,\"message\":\"tool 'n\xc3\xb6SuchTool' "
            "not found: tool not found\"}}"},
        ExchangeCase{
            "RawNonAsciiNameHeader", Server::Open,
            post(modernBody("tools/call", "\"name\":\"n\xc3\xb6SuchTool\",\"arguments\":{}"),
                 modernHeaders("tools/call", "Mcp-Name: n\xc3\xb6SuchTool\r\n")),
            400,
            mismatch(
                "Header mismatch: Mcp-Name header value is not plain ASCII (send it as =?base64?...?=)")},
        ExchangeCase{
            "Base64NameHeaderThatIsNotBase64", Server::Open,
            post(modernBody("tools/call", R"("name":"x","arguments":{})"),
                 modernHeaders("tools/call", "Mcp-Name: =?base64?%%?=\r\n")),
            400,
            mismatch("Header mismatch: Mcp-Name header value is not valid base64: illegal base64 data at "
                     "input byte 0")},
        // Log entries ride on the request's own event stream; without a level the answer is plain JSON.
        ExchangeCase{"LogLevelAnswersWithAnEventStream",
                     Server::Open,
                     post(kLoggedCall, modernHeaders("tools/call", "Mcp-Name: getProviderDocs\r\n")),
                     200,
                     std::nullopt,
                     {{"content-type", "text/event-stream"}}},
        ExchangeCase{"LogLevelWithTheEventStreamRefusedAnswersWithJson",
                     Server::Open,
                     postWithHeaders("Host: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Accept: application/json, text/event-stream;q=0\r\n" +
                                         modernHeaders("tools/call", "Mcp-Name: getProviderDocs\r\n"),
                                     kLoggedCall),
                     200,
                     std::nullopt,
                     {{"content-type", kJson}}},
        ExchangeCase{
            "NoLogLevelAnswersWithJson",
            Server::Open,
            post(modernBody("tools/call", R"("name":"getProviderDocs","arguments":{"providerDocID":"1"})"),
                 modernHeaders("tools/call", "Mcp-Name: getProviderDocs\r\n")),
            200,
            std::nullopt,
            {{"content-type", kJson}}},
        // Arguments are held to the tool's inputSchema before any registry request (there is no
        // registry here); the legacy era's lenient conversions are left alone.
        ExchangeCase{
            "ArgumentBelowItsMinimum", Server::Open,
            post(modernBody("tools/call",
                            R"("name":"searchModules","arguments":{"moduleQuery":"vpc","currentOffset":-1})"),
                 modernHeaders("tools/call", "Mcp-Name: searchModules\r\n")),
            200, toolError("argument currentOffset must be at least 0")},
        ExchangeCase{
            "ArgumentOfTheWrongType", Server::Open,
            post(modernBody(
                     "tools/call",
                     R"("name":"searchModules","arguments":{"moduleQuery":"vpc","currentOffset":"abc"})"),
                 modernHeaders("tools/call", "Mcp-Name: searchModules\r\n")),
            200, toolError("argument currentOffset must be a number")},
        ExchangeCase{
            "ArgumentOutsideItsEnum", Server::Open,
            post(
                modernBody(
                    "tools/call",
                    R"("name":"resolveProviderDocID","arguments":{"providerName":"aws","providerNamespace":"quillon","serviceSlug":"s3_bucket","providerDataType":"bogus"})"),
                modernHeaders("tools/call", "Mcp-Name: resolveProviderDocID\r\n")),
            200,
            toolError("argument providerDataType must be one of: resources, data-sources, functions, guides, "
                      "overview")},
        ExchangeCase{"RemovedMethodIsNotFound", Server::Open, post(modernBody("ping"), modernHeaders("ping")),
                     404,
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method ping not found"}})"},
        ExchangeCase{
            "RemovedSubscribeIsNotFound", Server::Open,
            post(modernBody("resources/subscribe", R"("uri":"registry://a")"),
                 modernHeaders("resources/subscribe")),
            404,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method resources/subscribe not found"}})"},
        // The legacy era is untouched: its headers are not compared, its removed methods still work.
        ExchangeCase{"LegacyRequestHeadersAreNotCompared", Server::Open,
                     post(kPing, "MCP-Protocol-Version: 2025-06-18\r\nMcp-Method: tools/list\r\n"), 200,
                     kPingReply},
        ExchangeCase{"LegacyRequestUnderTheServedLegacyHeader", Server::Open,
                     post(kPing, "MCP-Protocol-Version: 2024-11-05\r\n"), 200, kPingReply},
        ExchangeCase{
            "LegacyDiscoverIsAnAnsweredUnknownMethod", Server::Open,
            post(R"({"jsonrpc":"2.0","id":2,"method":"server/discover"})"), 200,
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method server/discover not found"}})"}),
    [](const auto& info) { return info.param.name; });

// Sends four requests over one connection and then reads the server's whole log. Since the same
// Connection object is used throughout, a server that closed it after an answer would fail the
// next exchange.
TEST(HttpServerEndToEnd, KeepsAConnectionAliveAndNeverLogsTheToken) {
  ServerProcess server(kNoRegistry, {}, {{"CORVANE_MCP_TOKEN", kToken}});
  ASSERT_NE(server.port(), 0);
  Connection connection(server.port());
  for (int i = 0; i < 3; ++i) {
    std::optional<httptest::Reply> reply = connection.exchange(post(kPing, kBearer));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kPingReply);
  }
  // Puts a refused request into the log as well. The status is not looked at here; the search for
  // "status=401" below does that.
  ASSERT_TRUE(connection.exchange(post(kPing, "Authorization: Bearer wrong\r\n")));
  server.process().sendSignal(SIGTERM);
  // Standard error is examined after the process has ended, when nothing more can be added to it.
  // Searching earlier could miss a token that is logged during the shutdown.
  testproc::ProcessResult end = server.process().wait(15s);
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_THAT(end.err, HasSubstr("method=POST path=/mcp status=200 duration_ms="));
  EXPECT_THAT(end.err, HasSubstr("method=POST path=/mcp status=401"));
  EXPECT_THAT(end.err, HasSubstr("shutting down server..."));
  // Covers the accepted requests and the shutdown alike. The search is for the bare secret, so it
  // would also find it inside a logged header or a dump of the environment.
  EXPECT_THAT(end.err, ::testing::Not(HasSubstr(kToken)));
  // A wrong token is the client's mistake, so it must not show up as a server error in the log.
  EXPECT_THAT(end.err, ::testing::Not(HasSubstr("level=error")));
}

// One command line and environment for the server, with the outcome expected of them. As in the
// tables above, `name` becomes part of the test name.
struct StartCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int exitStatus;   // -1: it starts and serves until SIGTERM
  std::string err;  // a piece of standard error
};

class HttpStart : public ::testing::TestWithParam<StartCase> {};

// Starts a process of its own for each row, since the outcome of the start is what is tested. Rows
// with an exit status of 0 or more must end by themselves; the others must print their message,
// keep running and then stop cleanly.
TEST_P(HttpStart, StartsOrRefusesWithAClearMessage) {
  const StartCase& c = GetParam();
  testproc::ProcessOptions options;
  options.args = c.args;
  options.setEnv = c.env;
  // Added after the row's own variables, so no row reaches a real registry, whichever environment
  // the tests run in.
  options.setEnv.emplace_back("CORVANE_REGISTRY_URL", kNoRegistry);
  // Variables inherited from the shell would change the outcome: a token set there would make
  // AllAddressesWithoutToken start. Some rows set one of these names themselves, so the test needs
  // a value in setEnv to prevail over the removal of the same name.
  options.unsetEnv = {"CORVANE_MCP_TOKEN", "CORVANE_OAUTH_ISSUER", "CORVANE_RESOURCE_URL",
                      "CORVANE_OAUTH_SCOPE"};
  testproc::RunningProcess server(CORVANE_SERVER_BINARY, options);
  if (c.exitStatus >= 0) {
    // The limit matters when a row that should be refused starts serving instead: the test then
    // fails after ten seconds rather than waiting for a server that does not end.
    testproc::ProcessResult end = server.wait(10s);
    EXPECT_EQ(end.exitStatus, c.exitStatus);
    EXPECT_THAT(end.err, HasSubstr(c.err));
    // The refusal belongs on standard error alone. In stdio mode standard output carries the
    // protocol, so messages must stay off it.
    EXPECT_EQ(end.out, "");
    return;
  }
  EXPECT_TRUE(server.waitForStderr(c.err, 10s)) << server.stderrSoFar();
  server.sendSignal(SIGTERM);
  // Also proves that the server was really running when the signal came and shuts down with status
  // 0, not that it printed its message and failed afterwards.
  EXPECT_EQ(server.wait(15s).exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpStart,
    ::testing::Values(
        StartCase{"AllAddressesWithoutToken",
                  {"http", "--listen", "0.0.0.0:0"},
                  {},
                  1,
                  "failed to run http server:refusing to listen on 0.0.0.0:0 without CORVANE_MCP_TOKEN"},
        StartCase{"AllAddressesAllowedUnauthenticated",
                  {"http", "--listen", "0.0.0.0:0", "--allow-unauthenticated"},
                  {},
                  -1,
                  "listening on http://0.0.0.0:"},
        StartCase{"AllAddressesWithToken",
                  {"http", "--listen", "0.0.0.0:0"},
                  {{"CORVANE_MCP_TOKEN", kToken}},
                  -1,
                  "listening on http://0.0.0.0:"},
        StartCase{"IPv6Loopback", {"http", "--listen", "[::1]:0"}, {}, -1, "listening on http://[::1]:"},
        StartCase{"PortOutOfRange",
                  {"http", "--listen", "127.0.0.1:65536"},
                  {},
                  1,
                  "invalid --listen \"127.0.0.1:65536\": the port must be a number from 0 to 65535"},
        StartCase{"HostName",
                  {"http", "--listen", "example.com:80"},
                  {},
                  1,
                  "invalid --listen \"example.com:80\": the host must be an IP address or localhost"},
        StartCase{
            "UnbracketedIPv6", {"http", "--listen", "::1:8080"}, {}, 1, "an IPv6 address goes in brackets"},
        StartCase{"MetricsAddressWithoutPort",
                  {"http", "--listen", "127.0.0.1:0", "--metrics-listen", "9464"},
                  {},
                  1,
                  "invalid --metrics-listen \"9464\": expected HOST:PORT"},
        StartCase{"MetricsAddressFromTheEnvironment",
                  {"http", "--listen", "127.0.0.1:0"},
                  {{"CORVANE_METRICS_LISTEN", "127.0.0.1:0"}},
                  -1,
                  "metrics on http://127.0.0.1:"},
        StartCase{"MetricsFlagOverTheEnvironment",
                  {"http", "--listen", "127.0.0.1:0", "--metrics-listen", "[::1]:0"},
                  {{"CORVANE_METRICS_LISTEN", "not an address"}},
                  -1,
                  "metrics on http://[::1]:"},
        // An issuer nobody answers at: the keys are fetched at the first request, not at start.
        StartCase{"AllAddressesWithAnIssuer",
                  {"http", "--listen", "0.0.0.0:0", "--oauth-issuer", "https://as.example", "--resource",
                   "https://mcp.example/mcp"},
                  {},
                  -1,
                  "listening on http://0.0.0.0:"},
        StartCase{"IssuerFromTheEnvironment",
                  {"http", "--listen", "127.0.0.1:0"},
                  {{"CORVANE_OAUTH_ISSUER", "http://127.0.0.1:9"},
                   {"CORVANE_RESOURCE_URL", "http://127.0.0.1/mcp"}},
                  -1,
                  "listening on http://127.0.0.1:"},
        StartCase{
            "TokenAndIssuer",
            {"http", "--oauth-issuer", "https://as.example", "--resource", "https://mcp.example/mcp"},
            {{"CORVANE_MCP_TOKEN", kToken}},
            1,
            "failed to run http server:CORVANE_MCP_TOKEN and --oauth-issuer (CORVANE_OAUTH_ISSUER) exclude "
            "each other: set one of them"},
        StartCase{
            "ResourceWithoutIssuer",
            {"http"},
            {{"CORVANE_RESOURCE_URL", "https://mcp.example/mcp"}},
            1,
            "--resource (CORVANE_RESOURCE_URL) and --oauth-scope (CORVANE_OAUTH_SCOPE) need --oauth-issuer "
            "(CORVANE_OAUTH_ISSUER)"},
        StartCase{"IssuerWithoutResource",
                  {"http"},
                  {{"CORVANE_OAUTH_ISSUER", "https://as.example"}},
                  1,
                  "--oauth-issuer (CORVANE_OAUTH_ISSUER) needs --resource (CORVANE_RESOURCE_URL)"},
        StartCase{"PlainHttpIssuerOffLoopback",
                  {"http", "--oauth-issuer", "http://as.example", "--resource", "https://mcp.example/mcp"},
                  {},
                  1,
                  "--oauth-issuer \"http://as.example\" must use https (plain http only on loopback)"},
        StartCase{"ResourceThatIsNoUrl",
                  {"http", "--oauth-issuer", "https://as.example", "--resource", "mcp.example/mcp"},
                  {},
                  1,
                  "invalid --resource: \"mcp.example/mcp\": expected http:// or https://"}),
    [](const auto& info) { return info.param.name; });

// Sends SIGTERM while a tool call waits for the registry, and expects the call to be answered in
// full before the process ends.
TEST(HttpServerEndToEnd, SigtermLetsARequestInFlightFinishThenExitsZero) {
  // The registry holds its answer back for 1500 ms, which makes the time window in which the
  // signal must arrive.
  FakeRegistry fake("/v1/modules/search?q='slow'&offset=0 delay=1500 body={\"meta\":{},\"modules\":[]}\n");
  ASSERT_TRUE(fake.running());
  ServerProcess server(fake.baseUrl());
  ASSERT_NE(server.port(), 0);
  Connection connection(server.port());
  // Sends without reading, as exchange() would block until the answer and leave no moment to send
  // the signal in.
  ASSERT_TRUE(connection.send(post(
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"searchModules","arguments":{"moduleQuery":"slow"}}})")));
  // Gives the request time to reach the registry. With 400 of the 1500 ms gone, about 1100 ms of
  // waiting remain when SIGTERM arrives, so the call is in flight on either side of it. A much
  // shorter sleep could signal a server that has not read the request yet.
  std::this_thread::sleep_for(400ms);
  server.process().sendSignal(SIGTERM);
  std::optional<httptest::Reply> reply = connection.read(10s);
  ASSERT_TRUE(reply) << server.process().stderrSoFar();
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->body, HasSubstr(R"("id":9)"));
  // Tells the client not to reuse a connection that the server is about to drop during the drain.
  EXPECT_EQ(reply->headers["connection"], "close");
  // Checked before wait() so that a server that answers but does not exit shows up as a failure of
  // its own.
  EXPECT_TRUE(server.process().endsWithin(5s));
  testproc::ProcessResult end = server.process().wait(1s);
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_THAT(end.err, HasSubstr("shutting down server..."));
}

// The head has 5 s from its first byte, however slowly the rest trickles in.
TEST(HttpServerEndToEnd, SlowClientIsCutOffAtTheReadLimitWhileOthersAreServed) {
  ServerProcess server(kNoRegistry);
  ASSERT_NE(server.port(), 0);
  Connection slow(server.port());
  ASSERT_TRUE(slow.connected());
  // Set by the test and read by the sending thread, hence atomic. It stops the thread even when
  // the server has not closed the connection.
  std::atomic<bool> cut{false};
  auto started = std::chrono::steady_clock::now();
  // Sends one byte a second. The body of the ping alone has 44 bytes, so the request could not be
  // complete within the 15 seconds allowed below, and the gaps stay too short to trip a limit that
  // starts over with each byte.
  std::thread dribble([&] {
    std::string headers = post(kPing);
    for (char byte : headers) {
      // Ends the thread as soon as the server has closed the connection and a send fails, or when
      // the test sets the flag.
      if (cut || !slow.send(std::string_view(&byte, 1))) return;
      std::this_thread::sleep_for(1s);
    }
  });
  // Run while the slow client is still sending: a server that read requests one after the other
  // would keep these five waiting.
  for (int i = 0; i < 5; ++i) {
    Connection other(server.port());
    std::optional<httptest::Reply> reply = other.exchange(post(kPing));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kPingReply);
  }
  bool closed = slow.closedWithin(15s);
  // Comes before join(), so the thread has at most one more second of sleep to finish instead of
  // the rest of the request.
  cut = true;
  // Measured before join(), which can take up to a second more and would spoil the upper bound.
  auto held = std::chrono::steady_clock::now() - started;
  dribble.join();
  EXPECT_TRUE(closed);
  // The two bounds enclose the limit of 5 s with some slack. Less than 4 s would mean that slow
  // but permitted clients are cut off; more than 8 s would mean that the limit is not counted from
  // the first byte.
  EXPECT_GE(held, 4s);
  EXPECT_LE(held, 8s);
}

// With every slot held by a connection let in (from four addresses, each at its own bound), one more
// connection is refused with 503, and service resumes once some close.
TEST(HttpServerEndToEnd, ConnectionsBeyondTheBoundAreRefusedWith503AndServiceGoesOn) {
  // Copies of the server's limits, named in the comments beside them; they must be changed
  // together. 1024 / 256 gives the four source addresses that are needed to fill all slots.
  constexpr size_t kBound = 1024;      // limits::kMaxHttpConnections
  constexpr size_t kPerAddress = 256;  // limits::kMaxHttpConnectionsPerAddress
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // The test holds one descriptor per connection and needs some more for the server's pipes and
  // its own files, so 1024 + 64 = 1088 is asked for. Where the hard limit is lower the test is
  // skipped, since it could not open enough connections.
  if (files.rlim_max < kBound + 64) GTEST_SKIP() << "needs " << kBound + 64 << " descriptors";
  files.rlim_cur = files.rlim_max;
  // Has to happen before the server is started: a child process inherits the limits, and the
  // server needs a descriptor for each connection too.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ServerProcess server(kNoRegistry);
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<Connection>> held;
  for (size_t i = 0; i < kBound; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / kPerAddress);
    held.push_back(std::make_unique<Connection>(server.port(), LoopbackEnds{.from = from}));
    ASSERT_TRUE(held.back()->connected()) << i;
    // Served, so let in: a connection not yet let in would give up its slot to the next one.
    std::optional<httptest::Reply> served = held.back()->exchange(post(kPing));
    ASSERT_TRUE(served) << i;
    ASSERT_EQ(served->body, kPingReply) << i;
  }
  Connection extra(server.port());
  // Reads without having sent anything. The refusal must come unprompted, because a server without
  // a free slot does not wait for the request.
  std::optional<httptest::Reply> refused = extra.read(5s);
  ASSERT_TRUE(refused) << "an excess connection gets an answer, not silence";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Service Unavailable: too busy");
  EXPECT_EQ(refused->headers["connection"], "close");
  EXPECT_TRUE(extra.closedWithin(5s));
  held.resize(kBound / 2);  // closing some makes room again
  std::optional<httptest::Reply> again;
  // The server notices the closed connections a little later, so the first attempts may still get
  // a 503. The loop ends at the first 200 or after 50 attempts, which is about one second of
  // sleeping.
  for (int attempt = 0; attempt < 50 && !(again && again->status == 200); ++attempt) {
    std::this_thread::sleep_for(20ms);
    again = Connection(server.port()).exchange(post(kPing));
  }
  ASSERT_TRUE(again);
  // The body separates a real answer from a last 503, which would also have satisfied the line
  // above.
  EXPECT_EQ(again->body, kPingReply);
}

// Listening on another loopback address, a Host naming that address is accepted as well as the
// loopback names; any other is still refused.
TEST(HttpServerEndToEnd, ListeningOnAnotherLoopbackAddressAcceptsItsOwnHost) {
  // The last argument is the address to listen on in place of the default.
  ServerProcess server(kNoRegistry, {}, {}, "127.0.0.2");
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.2", 200},  {"127.0.0.2:" + port, 200}, {"localhost:" + port, 200},
      {"127.0.0.1", 200},  {"127.0.0.3:" + port, 403}, {"127.0.0.2.nip.io:" + port, 403},
      {"127.0.0.20", 403},
  };
  for (const Case& c : cases) {
    Connection connection(server.port(), {.to = "127.0.0.2"});
    std::optional<httptest::Reply> reply = connection.exchange(
        postWithHeaders("Host: " + c.host + "\r\nContent-Type: application/json\r\nAccept: */*\r\n", kPing));
    ASSERT_TRUE(reply) << c.host;
    EXPECT_EQ(reply->status, c.status) << c.host;
  }
}

// The routes of the fake registry come from a file, unlike the one-line routes written into other
// tests. Both tests that use them also pass interopFixtures(), whose directory holds this file, so
// the two belong together.
std::string interopRoutes() {
  return readTestFile(std::string(CORVANE_TESTDATA_DIR) + "/interop/routes.txt");
}

FakeRegistry::Options interopFixtures() {
  FakeRegistry::Options options;
  options.fixturesDir = std::string(CORVANE_TESTDATA_DIR) + "/interop";
  return options;
}

// The arguments are fixed and only the id varies, so that two replies may differ in nothing but
// their id. The load test builds its expected bodies on that.
std::string searchCall(int id) {
  return jsonrpc::toolCall(id, "searchModules", R"({"moduleQuery":"aws vpc"})");
}

// About 40 MiB in a plain build; the sanitizers' shadow memory (and ASan's quarantine) add a few hundred.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kPeakMemoryBoundKiB = 1024 * 1024;
#else
constexpr long kPeakMemoryBoundKiB = 128 * 1024;
#endif

// 64 threads make 100 calls each over their own connection. The answers are compared with one
// taken beforehand, and then the server's peak memory is checked.
TEST(HttpServerEndToEnd, SixtyFourClientsAHundredCallsEachAllAnsweredInBoundedMemory) {
  constexpr int kClients = 64;
  constexpr int kCalls = 100;
  FakeRegistry fake(interopRoutes(), interopFixtures());
  ASSERT_TRUE(fake.running());
  ServerProcess server(fake.baseUrl());
  ASSERT_NE(server.port(), 0);

  std::string expected;
  {
    // The reference call has a block of its own, so its connection is closed before the load
    // begins.
    Connection first(server.port());
    std::optional<httptest::Reply> reply = first.exchange(post(searchCall(0)));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    // Makes sure that the reference is a real search result. Without it, a server that answered
    // each call with the same error would pass.
    ASSERT_THAT(reply->body, HasSubstr("quillon/vpc/aws/5.1.0"));
    // Keeps the reply from ,"result" onwards and drops the beginning with the id. The threads put
    // their own id in front of it.
    expected = reply->body.substr(reply->body.find(R"(,"result")"));
  }
  std::atomic<int> correct{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value, because the loop changes it while the threads start. The other
    // variables are captured by reference and live until the threads are joined below.
    clients.emplace_back([&, c] {
      Connection connection(server.port());
      for (int i = 0; i < kCalls; ++i) {
        // Gives each call its own id: the first client uses 1 to 100 and the last one 6301 to
        // 6400. A reply delivered to the wrong client or in the wrong order then fails the
        // comparison.
        int id = c * kCalls + i + 1;
        std::optional<httptest::Reply> reply = connection.exchange(post(searchCall(id)));
        // Gives up on this client without reporting a failure here; its remaining calls are
        // missing from the count, so the check for 6400 fails.
        if (!reply) return;
        std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id);
        if (reply->status == 200 && reply->body == head + expected) ++correct;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(correct.load(), kClients * kCalls);
  // Taken before SIGTERM, while there is still a process to measure. The peak covers the whole
  // run, not just the moment of the call.
  long peak = testproc::peakResidentKilobytes(server.process().pid());
  // A failed measurement must not pass as a small one, so the value has to be positive before it
  // is held against the bound.
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakMemoryBoundKiB) << "peak resident memory in KiB";
  server.process().sendSignal(SIGTERM);
  testproc::ProcessResult end = server.process().wait(15s);
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_THAT(end.err, ::testing::Not(HasSubstr("level=error")));
}

// Takes the stdio mode's replies as the reference and expects the same bytes from two HTTP servers
// that share nothing but the registry. The requests alternate between the servers without an
// initialize, so neither may rely on having seen an earlier request.
TEST(HttpServerEndToEnd, TwoReplicasGiveTheStdioAnswers) {
  FakeRegistry fake(interopRoutes(), interopFixtures());
  ASSERT_TRUE(fake.running());
  // The ids run from 1 to 10 in the order of the list, so the request at index i has id i + 1.
  // That lets the sorted stdio replies be looked up by index; a request added here must continue
  // the numbering.
  const std::vector<std::string> requests = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"resources/templates/list"})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"resolveProviderDocID","arguments":{"providerName":"aws","providerNamespace":"quillon","serviceSlug":"s3_bucket","providerDataType":"resources"}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"getProviderDocs","arguments":{"providerDocID":"8894603"}}})",
      searchCall(6),
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"moduleDetails","arguments":{"moduleID":"quillon/vpc/aws/5.1.0"}}})",
      R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"registry://providersproviders/official"}})",
      R"({"jsonrpc":"2.0","id":9,"method":"resources/read","params":{"uri":"registry://providers/acme/name/widgets/version/latest"}})",
      R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"getProviderDocs","arguments":{"providerDocID":"0000000"}}})",
  };
  std::string input;
  for (const std::string& request : requests) input += request + "\n";
  // All requests go in at once, one per line. The end of the input makes the process finish and
  // exit with 0.
  testproc::ProcessResult stdio =
      testproc::runProcess(CORVANE_SERVER_BINARY, jsonrpc::stdioOptions(fake.baseUrl()), input);
  ASSERT_EQ(stdio.exitStatus, 0) << stdio.err;
  // Ordered by id like the requests: the stdio replies leave as their calls finish.
  std::vector<std::string> stdioReplies = jsonrpc::replyLinesById(stdio.out);
  // Guards the indexing below, and would show a request that got no reply or more than one.
  ASSERT_EQ(stdioReplies.size(), requests.size());

  ServerProcess first(fake.baseUrl());
  ServerProcess second(fake.baseUrl());
  ASSERT_NE(first.port(), 0);
  ASSERT_NE(second.port(), 0);
  // Spread the other way round on the second pass, so that each replica answers every request.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < requests.size(); ++i) {
      // On the first pass the requests at even indexes go to `first` and the odd ones to `second`;
      // on the next pass i + 1 swaps the two.
      ServerProcess& replica = (i + pass) % 2 == 0 ? first : second;
      std::optional<httptest::Reply> reply = Connection(replica.port()).exchange(post(requests[i]));
      ASSERT_TRUE(reply) << requests[i];
      // Holds for the call with an unknown document ID as well: a failed tool call is still an
      // answered request.
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, stdioReplies[i]) << "pass " << pass << ", request " << i;
    }
  }
}

}  // namespace

namespace {

// The threads of process `pid`, from /proc.
int threadCount(pid_t pid) {
  // The kernel's status file has a line such as "Threads:\t12". The name with its colon is 8
  // characters long, so substr(8) starts at the tab, which std::stoi skips.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  // Reached when the process is gone and the file cannot be opened, or when it has no such line.
  // Callers must check for it before they compare counts.
  return -1;
}

// A client that gives up on a call closes its connection; the server stops the call and its
// registry transfer with it, so the registry sees its connection closed at once, not at the
// transfer's time limit.
TEST(HttpLifecycle, AClosedConnectionStopsItsCallsRegistryTransfer) {
  LoopbackListener registry(4);  // takes the request and never answers
  ASSERT_TRUE(registry.listening());
  ServerProcess server(registry.url());
  ASSERT_NE(server.port(), 0);
  // Held in an optional so that the test can close the connection at a chosen moment, by
  // destroying the client before the end of the scope.
  std::optional<Connection> client(std::in_place, server.port());
  ASSERT_TRUE(client->send(post(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"getProviderDocs","arguments":{"providerDocID":"1"}}})")));
  pollfd incoming{registry.fd(), POLLIN, 0};
  // A listening socket becomes readable when a connection is waiting. Polling for up to 5 s first
  // keeps accept() from blocking for good if the server does not call the registry.
  ASSERT_EQ(poll(&incoming, 1, 5000), 1) << "the call never reached the registry";
  OwnedFd transfer(accept(registry.fd(), nullptr, nullptr));
  ASSERT_GE(transfer.get(), 0);
  char buffer[4096];
  // The request has to be read out before the wait below: unread bytes also raise POLLIN and would
  // look like the close that the test waits for.
  ASSERT_GT(read(transfer.get(), buffer, sizeof buffer), 0);  // the request

  // Taken just before the client closes, so the time measured includes all that the server does in
  // between: noticing the close, stopping the call and dropping the transfer.
  const auto gaveUp = std::chrono::steady_clock::now();
  client.reset();  // the client goes away
  pollfd closed{transfer.get(), POLLIN, 0};
  // POLLIN is raised at the end of the stream too. Waiting 3 s, longer than the 1 s allowed below,
  // tells a connection that closes late from one that stays open.
  ASSERT_EQ(poll(&closed, 1, 3000), 1) << "the registry connection stayed open";
  // A read of 0 is the orderly end of the stream; a positive count would mean that the server was
  // still sending to the registry.
  EXPECT_EQ(read(transfer.get(), buffer, sizeof buffer), 0) << "closed, not written to";
  EXPECT_LT(std::chrono::steady_clock::now() - gaveUp, 1s);
}

// Two hundred calls wait on a slow registry at once: each is answered, and the server's threads
// stay as many as at start.
TEST(HttpLifecycle, CallsInFlightCostNoThreads) {
  // Each answer takes 200 ms, which keeps many calls open at the same time while the threads are
  // counted.
  FakeRegistry fake("/v2/provider-docs/7001 delay=200 file=providers/doc_7001.json\n");
  ASSERT_TRUE(fake.running());
  ServerProcess server(fake.baseUrl());
  ASSERT_NE(server.port(), 0);
  const pid_t pid = server.process().pid();
  {
    // One request is served before the count, so that threads started on first use belong to the
    // idle number and are not blamed on the calls.
    Connection warm(server.port());
    ASSERT_TRUE(warm.exchange(post(kPing)));
  }
  const int idleThreads = threadCount(pid);
  // Without this check, two failed readings of -1 would satisfy the comparison at the end.
  ASSERT_GT(idleThreads, 0);

  // Stays below the 256 connections per address that the server admits, so one source address is
  // enough and no call is refused.
  constexpr int kCalls = 200;
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.push_back(std::make_unique<Connection>(server.port()));
    // All requests are sent before a reply is read, so the calls overlap at the server. They can
    // share the id 1, because each has its own connection.
    ASSERT_TRUE(clients.back()->send(post(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"getProviderDocs","arguments":{"providerDocID":"7001"}}})")));
  }
  int busiestThreads = threadCount(pid);
  int answered = 0;
  for (auto& client : clients) {
    // Counts again before each read, since the number of open calls changes as replies come in and
    // a single sample could miss the highest number of threads.
    busiestThreads = std::max(busiestThreads, threadCount(pid));
    std::optional<httptest::Reply> reply = client->read(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // A status of 200 is not enough, because a JSON-RPC error comes with it too; the result member
    // shows that the call went through.
    EXPECT_THAT(reply->body, HasSubstr(R"("result":{"content")"));
    ++answered;
  }
  EXPECT_EQ(answered, kCalls);
  // The bound is the idle count itself, with no allowance: even one extra thread for 200 waiting
  // calls fails the test.
  EXPECT_LE(busiestThreads, idleThreads) << "threads grew with the calls in flight";
}

}  // namespace
