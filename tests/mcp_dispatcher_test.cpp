/*
 * Sends JSON-RPC lines through the protocol layer in memory, without a transport, and compares
 * whole replies. The first tests cover the legacy protocol and the later ones the 2026-07-28
 * revision, which the same server serves request by request. After that come log notices per
 * request, cancellation by id, the gate that limits running calls, and message serving, which
 * joins these parts with deadlines and metrics. Coroutines run on loops that the tests drive
 * themselves, so a test decides when a waiting call may go on.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/call.h"
#include "json/document.h"
#include "json/member_text.h"
#include "json/writer.h"
#include "log/logger.h"
#include "mcp/call_gate.h"
#include "mcp/dispatcher.h"
#include "mcp/request_lifecycle.h"
#include "mcp/server.h"
#include "metrics/server_metrics.h"
#include "tests/mcp_test_support.h"
#include "tests/run_async.h"

namespace {

// A server like the real one, with small test registrations.
std::unique_ptr<mcp::ProtocolServer> makeTestServer() {
  // The flags reappear in the initialize reply as tools.listChanged, resources.subscribe and
  // resources.listChanged. A test that expects that reply has to change together with them.
  auto server = std::make_unique<mcp::ProtocolServer>(
      "corvane-mcp-server", "0.1.0",
      std::vector<mcp::ServerOption>{mcp::withToolCapabilities(true),
                                     mcp::withResourceCapabilities(true, true), mcp::withLogging()});
  // Returns its arguments as JSON text, so a reply shows exactly what the dispatcher handed to the
  // handler.
  server->registerTool(
      {mcp::ToolDefinition{.name = "echo",
                           .description = "Echoes",
                           .properties = {{"text", json::Object{{"type", "string"}}}},
                           .required = {"text"}},
       [](const mcp::RequestContext&, const mcp::CallToolRequest& request) -> Async<Result<mcp::ToolResult>> {
         co_return mcp::textResult(json::toJson(json::Value(request.arguments)));
       }});
  // wrapError puts the context in front, which makes the text "getting docs: error: 404 Not
  // Found". The legacy era sends it as a JSON-RPC error, the modern one as a tool result marked
  // isError.
  server->registerTool(
      {mcp::ToolDefinition{.name = "fail"},
       [](const mcp::RequestContext&, const mcp::CallToolRequest&) -> Async<Result<mcp::ToolResult>> {
         co_return wrapError("getting docs", makeError("error: 404 Not Found"));
       }});
  // Its URI also fits the template registered below, which lets a test show which of the two is
  // chosen. The word "fixed" in the text tells the two handlers apart.
  server->registerResource(
      {{"test://fixed/a/name/b/version/c", "Fixed", "A fixed one", "text/markdown"},
       [](const mcp::RequestContext&,
          const mcp::ReadResourceRequest& request) -> Async<Result<std::vector<mcp::ResourceTextItem>>> {
         co_return std::vector<mcp::ResourceTextItem>{
             {request.uri, "text/markdown", "fixed " + json::toJson(json::Value(request.arguments))}};
       }});
  // A read that fails for a reason other than a missing item, so it keeps code -32603 in both
  // eras.
  server->registerResource(
      {{"test://broken", "Broken", "", ""},
       [](const mcp::RequestContext&, const mcp::ReadResourceRequest&)
           -> Async<Result<std::vector<mcp::ResourceTextItem>>> { co_return makeError("no list"); }});
  server->registerTemplate(
      {{"test://fixed/{ns}/name/{name}/version/{version}", "Details", "", "text/plain"},
       [](const mcp::RequestContext&,
          const mcp::ReadResourceRequest& request) -> Async<Result<std::vector<mcp::ResourceTextItem>>> {
         // A version that is not there, as the registry lookups report one.
         if (request.uri.ends_with("/version/gone")) {
           // The error has to stay recognisable as a missing item after wrapping: the modern era
           // answers it with -32602 and the URI, the legacy era with -32603.
           co_return wrapError("getting details", makeMissingError("version gone not found"));
         }
         // The variables matched in the URI arrive as the request's arguments, each as a list of
         // strings, and are sent back as JSON.
         co_return std::vector<mcp::ResourceTextItem>{
             {request.uri, "", json::toJson(json::Value(request.arguments))}};
       }});
  return server;
}

// Dispatches one message for `call`, as a transport hands it on.
mcp::Dispatched dispatchLine(mcp::ProtocolServer* server, mcp::SessionRecord* session, calls::Call& call,
                             std::string_view line) {
  // The document is a local that lives until runAsync has returned, so the handlers can refer to
  // its values while they run. A line that is not JSON at all fails the test here, before the
  // dispatcher sees it.
  Result<json::Document> document = json::Document::parse(line);
  EXPECT_TRUE(document.ok()) << line;
  if (!document) return {};
  return runAsync(mcp::dispatch(mcp::RequestContext{server, session, &call}, document->root()));
}

// A request line and the reply it must get, compared byte for byte; nullopt means that no reply
// may be sent.
struct Exchange {
  const char* request;
  std::optional<std::string> reply;
};

class DispatchTest : public ::testing::Test {
 protected:
  // Gives each message a call of its own whose notification sink fails the test, so a notice
  // nobody expects is caught. The sink keeps its own copy of the line for the failure message.
  std::optional<std::string> dispatch(std::string_view line) {
    calls::Call call;
    call.notify = [line = std::string(line)](const std::string& notice) {
      ADD_FAILURE() << "notice " << notice << " for " << line;
    };
    return dispatchLine(server_.get(), &session_, call, line).reply;
  }

  // The exchanges run in order on the fixture's one session, so a change made by one is seen by
  // those after it.
  void expectAll(const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
      std::optional<std::string> reply = dispatch(e.request);
      EXPECT_EQ(reply, e.reply) << e.request;
    }
  }

  std::unique_ptr<mcp::ProtocolServer> server_ = makeTestServer();
  mcp::SessionRecord session_{"stdio"};
};

// Envelope members match regardless of case, and the last duplicate wins: with id 1 and then id 2
// the reply carries 2. Ids are written in a normal form, so 7.0 comes back as 7 and an object's
// keys come back sorted. An envelope that cannot be read is answered with a null id even if it
// held one, because nothing from it is used.
TEST_F(DispatchTest, EnvelopeRules) {
  expectAll({
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"b":1,"a":[true]},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"a":[true],"b":1},"result":{}})"},
      {R"({"JSONRPC":"2.0","Id":9,"METHOD":"ping"})", R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"nope","method":"ping"})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"progressToken":"t"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      // Unreadable envelopes.
      {R"([1,2])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"("text")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse message"}})"},
      // Wrong version, requests and notifications alike.
      {R"({"id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"jsonrpc":"1.0","id":"x","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"({"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      {R"(null)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
      // Notifications and client results get no reply.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/cancelled","params":{"requestId":1}})",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"anything","params":null})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":[1]})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Failed to parse notification"}})"},
      {R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":5,"result":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":5,"result":{}})"},
  });
}

// Method names, unlike envelope members, match by exact case, so Ping is unknown. A request
// without a method is treated as one with an empty name, which is why that message has two spaces
// in a row.
TEST_F(DispatchTest, UnknownAndUnsupportedMethods) {
  expectAll({
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method completion/complete not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method Ping not found"}})"},
      {R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method  not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"prompts not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"prompts not supported"}})"},
  });
}

// Every MCP level is accepted and becomes the session's level; anything else is refused and
// leaves the level as it was.
TEST_F(DispatchTest, SetLogLevel) {
  // The doubled braces are fmt's way to write single ones. The backslashes belong to the raw
  // string and reach the reply as JSON escapes around the level's name.
  auto unknown = [](std::string_view level) {
    return fmt::format(
        R"({{"code":-32602,"message":"unknown log level \"{}\": expected debug, info, notice, )"
        R"(warning, error, critical, alert or emergency"}})",
        level);
  };
  const std::string required = R"({"code":-32602,"message":"level is required"})";
  // `levelAfter` is the level's position in the list from debug to emergency: debug is 0, notice 2
  // and emergency 7. The cases share one session, so the refused ones after notice must still show
  // 2.
  struct Case {
    std::string params;
    std::string error;  // empty: the result {}
    int levelAfter;
  } cases[] = {
      {R"({"level":"debug"})", "", 0},
      {R"({"level":"notice"})", "", 2},
      {R"({"level":"verbose"})", unknown("verbose"), 2},
      {R"({"level":"Info"})", unknown("Info"), 2},
      {R"({})", required, 2},
      {R"({"level":""})", required, 2},
      {R"({"level":"emergency"})", "", 7},
  };
  // A session starts at -1, which stands for no level chosen and differs from debug, which is 0.
  EXPECT_EQ(session_.logLevel(), -1);
  for (const Case& c : cases) {
    const std::string request =
        R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":)" + c.params + "}";
    const std::string expected = c.error.empty() ? R"({"jsonrpc":"2.0","id":3,"result":{}})"
                                                 : R"({"jsonrpc":"2.0","id":3,"error":)" + c.error + "}";
    EXPECT_EQ(dispatch(request), std::optional<std::string>(expected)) << c.params;
    EXPECT_EQ(session_.logLevel(), c.levelAfter) << c.params;
  }
}

// A server made without options refuses the methods of each capability it lacks, even when the
// parameters are fine. initialize still works and announces an empty capabilities object.
TEST_F(DispatchTest, MissingCapabilities) {
  mcp::ProtocolServer bare("s", "1");
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tools not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"resources not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"info"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"logging not supported"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"s","version":"1"}}})"},
  };
  for (const Case& c : cases) {
    calls::Call call;
    // There is no session here, so the refusals and the initialize reply have to work with a null
    // one.
    EXPECT_EQ(dispatchLine(&bare, nullptr, call, c.request).reply, std::optional<std::string>(c.reply))
        << c.request;
  }
}

// The client asks for 2099-01-01 and is still offered 2024-11-05. Sending initialize again,
// without any params, must give the same reply.
TEST_F(DispatchTest, InitializeMarksTheSessionAndIgnoresTheClientsVersion) {
  const std::string expected =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"logging":{},"resources":{"subscribe":true,"listChanged":true},"tools":{"listChanged":true}},"serverInfo":{"name":"corvane-mcp-server","version":"0.1.0"}}})";
  EXPECT_FALSE(session_.initialized.load());
  EXPECT_EQ(
      dispatch(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01",)"
          R"("capabilities":{"roots":{"listChanged":true},"sampling":{}},"clientInfo":{"name":"c","version":"9"}}})"),
      expected);
  EXPECT_TRUE(session_.initialized.load());
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), expected);

  // Instructions set later show up in the next initialize reply, as its last member and with < and
  // > escaped.
  server_->setInstructions("Use <tools>");
  EXPECT_EQ(
      dispatch(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"),
      R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2024-11-05","capabilities":{"logging":{},"resources":{"subscribe":true,"listChanged":true},"tools":{"listChanged":true}},"serverInfo":{"name":"corvane-mcp-server","version":"0.1.0"},"instructions":"Use \u003ctools\u003e"}})");
}

// The message names the JSON type found, the dotted path to the field and the type wanted there. A
// field nested in an object, such as clientInfo.name, is reported with its full path.
TEST_F(DispatchTest, UnreadableParams) {
  expectAll({
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":"x"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unparsable tools/call request: json: cannot unmarshal string into field Request.params of type CallToolParams"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":5}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unparsable tools/call request: json: cannot unmarshal number into field Request.params.arguments of type map"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":3}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unparsable tools/list request: json: cannot unmarshal number into field Request.params.cursor of type string"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":true}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unparsable initialize request: json: cannot unmarshal bool into field Request.params.clientInfo.name of type string"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"unparsable ping request: json: cannot unmarshal array into field Request.params of type PingParams"}})"},
  });
}

// A cursor is the base64 of the last name already seen, and the page starts at the first name
// greater than it. The name need not exist: after "d" the list starts at "echo", and after "zzz"
// it is empty instead of an error. Resources are paged by their name, not their URI, so "Broken"
// leads on to "Fixed".
TEST_F(DispatchTest, Listing) {
  const std::string echo =
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Echoes","inputSchema":{"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"},"name":"echo"})";
  const std::string fail =
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"inputSchema":{"properties":{},"type":"object"},"name":"fail"})";
  expectAll({
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + echo + "," + fail + "]}}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":""}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + echo + "," + fail + "]}}"},
      // base64 of "echo": continue after it.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"ZWNobw=="}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + fail + "]}}"},
      // base64 of "d": no such tool, start at the first greater name.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"ZA=="}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + echo + "," + fail + "]}}"},
      // base64 of "zzz": after every name.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"enp6"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"%zz"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"illegal base64 data at input byte 0"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"resources":[{"uri":"test://broken","name":"Broken"},{"uri":"test://fixed/a/name/b/version/c","name":"Fixed","description":"A fixed one","mimeType":"text/markdown"}]}})"},
      // base64 of "Broken".
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":{"cursor":"QnJva2Vu"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"resources":[{"uri":"test://fixed/a/name/b/version/c","name":"Fixed","description":"A fixed one","mimeType":"text/markdown"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"resourceTemplates":[{"uriTemplate":"test://fixed/{ns}/name/{name}/version/{version}","name":"Details","mimeType":"text/plain"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list","params":{"cursor":"Zg="}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"illegal base64 data at input byte 3"}})"},
  });
}

TEST_F(DispatchTest, ToolCalls) {
  expectAll({
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a<b","Text":1.5}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"Text\":1.5,\"text\":\"a\\u003cb\"}"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Echo"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool 'Echo' not found: tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool '' not found: tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fail","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"getting docs: error: 404 Not Found"}})"},
  });
}

// Template variables are percent-decoded and split at commas: q%2Fx becomes ["q/x"] and a,b
// becomes ["a","b"]. They replace the arguments the client sent, so "k" is missing from that
// reply. A variable may also match nothing, which gives a list with one empty string.
TEST_F(DispatchTest, ResourceReads) {
  expectAll({
      // The fixed resource wins over the template that fits its URI too; its arguments pass unchanged.
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"test://fixed/a/name/b/version/c","arguments":{"k":1}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"uri":"test://fixed/a/name/b/version/c","mimeType":"text/markdown","text":"fixed {\"k\":1}"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"test://fixed/q%2Fx/name/a,b/version/1.0","arguments":{"k":1}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"uri":"test://fixed/q%2Fx/name/a,b/version/1.0","text":"{\"name\":[\"a\",\"b\"],\"ns\":[\"q/x\"],\"version\":[\"1.0\"]}"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"test://fixed//name//version/"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"uri":"test://fixed//name//version/","text":"{\"name\":[\"\"],\"ns\":[\"\"],\"version\":[\"\"]}"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"test://fixed/a/name/b"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"handler not found for resource URI 'test://fixed/a/name/b': resource not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"test://broken"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"no list"}})"},
      // What a matched template's URI names is missing: the legacy era answers as for any failed read.
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"test://fixed/a/name/b/version/gone"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"getting details: version gone not found"}})"},
  });
}

// Announced by "subscribe": true. Any URI is accepted, listed or not: nothing ever changes.
TEST_F(DispatchTest, Subscriptions) {
  // Written as a whole object so that it is readable alone; the loop below joins it to the reply's
  // envelope.
  const std::string ok = R"({"result":{}})";
  const std::string uriRequired = R"({"error":{"code":-32602,"message":"uri is required"}})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(,"params":{"uri":"test://fixed/a/name/b/version/c"})", ok},
      {R"(,"params":{"uri":"test://nowhere"})", ok},
      {R"(,"params":{"URI":"test://broken"})", ok},
      {"", uriRequired},
      {R"(,"params":{})", uriRequired},
      {R"(,"params":{"uri":""})", uriRequired},
      {R"(,"params":{"uri":null})", uriRequired},
      {R"(,"params":{"uri":7})",
       R"({"error":{"code":-32600,"message":"unparsable METHOD request: json: cannot unmarshal number into )"
       R"(field Request.params.uri of type string"}})"},
  };
  // Both methods must treat each set of params alike, so one table serves the two of them.
  for (std::string method : {"resources/subscribe", "resources/unsubscribe"}) {
    for (const auto& [params, member] : cases) {
      const std::string request = R"({"jsonrpc":"2.0","id":4,"method":")" + method + '"' + params + '}';
      // substr(1) drops the opening brace, so {"result":{}} continues the envelope as "result":{}}
      // and its last brace closes the whole reply.
      std::string reply = R"({"jsonrpc":"2.0","id":4,)" + member.substr(1);
      // Only the unreadable-uri case holds the placeholder, six characters long; it becomes the
      // name of the method under test.
      if (size_t at = reply.find("METHOD"); at != std::string::npos) reply.replace(at, 6, method);
      EXPECT_EQ(dispatch(request), std::optional<std::string>(reply)) << request;
    }
  }
}

// Three sessions stand for the three cases: not initialised, initialised, and initialised but
// unregistered again. A change to the catalogue may reach only the second.
TEST(ProtocolServer, ListChangeNoticesOnlyForInitialisedSessions) {
  auto server = makeTestServer();
  auto waiting = std::make_shared<mcp::SessionRecord>("waiting");
  auto ready = std::make_shared<mcp::SessionRecord>("ready");
  auto gone = std::make_shared<mcp::SessionRecord>("gone");
  // Set directly in place of an initialize exchange, which is what sets this flag otherwise.
  ready->initialized = true;
  gone->initialized = true;
  server->registerSession(waiting);
  server->registerSession(ready);
  server->registerSession(gone);
  server->unregisterSession("gone");

  // The handlers are null because the test only registers these items and does not call them.
  server->registerTool({mcp::ToolDefinition{.name = "late"}, nullptr});
  server->registerTemplate({{"x://{a}", "X", "", ""}, nullptr});
  server->registerResource({{"x://r", "R", "", ""}, nullptr});

  // A marker queued last shows what was queued before it without blocking.
  for (auto* session : {waiting.get(), ready.get(), gone.get()})
    ASSERT_TRUE(session->queueNotification("marker"));
  EXPECT_EQ(ready->nextNotification(), mcp::notificationLine("notifications/tools/list_changed"));
  EXPECT_EQ(ready->nextNotification(), mcp::notificationLine("notifications/resources/list_changed"));
  // Templates have no notice of their own; registering one is announced as a change of the
  // resources, so this line comes twice.
  EXPECT_EQ(ready->nextNotification(), mcp::notificationLine("notifications/resources/list_changed"));
  EXPECT_EQ(ready->nextNotification(), "marker");
  EXPECT_EQ(waiting->nextNotification(), "marker");
  EXPECT_EQ(gone->nextNotification(), "marker");
}

// A full queue refuses the new notice and keeps the old ones, and taking one out makes room for
// one more.
TEST(ProtocolServer, NotificationQueueDropsWhenFull) {
  mcp::SessionRecord session("s");
  for (size_t i = 0; i < mcp::SessionRecord::kNotificationQueueSize; ++i) {
    EXPECT_TRUE(session.queueNotification("n" + std::to_string(i)));
  }
  EXPECT_FALSE(session.queueNotification("dropped"));
  EXPECT_EQ(session.nextNotification(), "n0");
  EXPECT_TRUE(session.queueNotification("again"));
  // Closing takes effect at once: the queue is full at this point, yet the next read returns
  // nullopt instead of what is left.
  session.closeNotifications();
  EXPECT_EQ(session.nextNotification(), std::nullopt);
  EXPECT_FALSE(session.queueNotification("after close"));
}

// The key for a tool is its name, so a second registration replaces the first and the list keeps
// one entry. The first registration also creates the capability, with its flags off, as the server
// was never told to announce changes.
TEST(ProtocolServer, RegistrationReplacesByKeyAndCreatesCapabilities) {
  mcp::ProtocolServer server("s", "1");
  EXPECT_FALSE(server.capabilities().tools.has_value());
  server.registerTool({mcp::ToolDefinition{.name = "a", .description = "old"}, nullptr});
  server.registerTool({mcp::ToolDefinition{.name = "a", .description = "new"}, nullptr});
  ASSERT_TRUE(server.capabilities().tools.has_value());
  EXPECT_FALSE(server.capabilities().tools->listChanged);
  ASSERT_EQ(server.toolsByName().size(), 1u);
  EXPECT_EQ(server.toolsByName()[0].description, "new");

  EXPECT_FALSE(server.capabilities().resources.has_value());
  server.registerTemplate({{"x://{a}", "X", "", ""}, nullptr});
  ASSERT_TRUE(server.capabilities().resources.has_value());
  EXPECT_FALSE(server.capabilities().resources->subscribe);
}

}  // namespace

// ---- The 2026-07-28 revision, served per request next to the legacy era

constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
// Members without the enclosing braces, to be spliced into an expected result; it repeats the name
// and version given in makeTestServer().
constexpr std::string_view kServerInfo =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"corvane-mcp-server","version":"0.1.0"}})";

// A modern request: `params` members (possibly none) followed by the required _meta.
std::string modern(std::string_view method, std::string_view params = {}) {
  // fmt reads doubled braces as single ones, so each run of braces here holds both literal ones
  // and placeholders. The comma is added only when there are params: modern("ping") has just _meta
  // inside its params object.
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{{{}{}{}}}}})", method, params,
                     params.empty() ? "" : ",", kModernMeta);
}

// Expects at least one member, since the comma after resultType is fixed. The id is 1, as in the
// requests made by modern().
std::string result(std::string_view members) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"resultType":"complete",{}}}}})", members);
}

// `message` goes in as it is, so a caller has to escape quotes for JSON itself. `data` is raw
// JSON, and its member is left out when empty.
std::string error(int code, std::string_view message, std::string_view data = {}) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"error":{{"code":{},"message":"{}"{}{}}}}})", code, message,
                     data.empty() ? "" : ",\"data\":", data);
}

TEST_F(DispatchTest, ModernEraResults) {
  // Discovery and lists may be cached for 3600000 ms, which is one hour, while the resource read
  // below allows 60000 ms, one minute. Tool results carry no caching members at all.
  const std::string catalogue =
      std::string(R"("ttlMs":3600000,"cacheScope":"public",)") + std::string(kServerInfo);
  // The server is the one used for the legacy tests, so a difference in a reply comes from the
  // request's _meta. Discovery therefore shows empty resources and tools objects, although the
  // same server announces flags for them in its initialize reply.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Only what this revision can deliver is announced: no change notices, no subscriptions.
      {modern("server/discover"),
       result(
           R"("supportedVersions":["2026-07-28","2024-11-05"],"capabilities":{"logging":{},"resources":{},"tools":{}},)" +
           catalogue)},
      {modern("tools/list", R"("cursor":"ZWNobw==")"),
       result(
           R"("tools":[{"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"inputSchema":{"properties":{},"type":"object"},"name":"fail"}],)" +
           catalogue)},
      {modern("resources/templates/list"),
       result(
           R"("resourceTemplates":[{"uriTemplate":"test://fixed/{ns}/name/{name}/version/{version}","name":"Details","mimeType":"text/plain"}],)" +
           catalogue)},
      {modern("resources/read", R"("uri":"test://fixed//name//version/")"),
       result(
           R"("contents":[{"uri":"test://fixed//name//version/","text":"{\"name\":[\"\"],\"ns\":[\"\"],\"version\":[\"\"]}"}],"ttlMs":60000,"cacheScope":"public",)" +
           std::string(kServerInfo))},
      // A handler's failure reaches the model as the tool's result, with the legacy error's text.
      {modern("tools/call", R"("name":"fail","arguments":{})"),
       result(R"("content":[{"type":"text","text":"getting docs: error: 404 Not Found"}],"isError":true,)" +
              std::string(kServerInfo))},
      {modern("tools/call", R"("name":"echo","arguments":{"text":"x"})"),
       result(R"("content":[{"type":"text","text":"{\"text\":\"x\"}"}],)" + std::string(kServerInfo))},
      // A malformed call stays a JSON-RPC error.
      {modern("tools/call", R"("name":"Echo")"), error(-32602, "tool 'Echo' not found: tool not found")},
      {modern("tools/call", R"("name":"echo","arguments":[1])"),
       error(-32600,
             "unparsable tools/call request: json: cannot unmarshal array into field "
             "Request.params.arguments of type map")},
      {modern("tools/list", R"("cursor":"%")"), error(-32602, "illegal base64 data at input byte 0")},
      // A missing resource is -32602 here, with its URI, matched by a template or not; a failing read
      // stays -32603.
      {modern("resources/read", R"("uri":"test://none")"),
       error(-32602, "handler not found for resource URI 'test://none': resource not found",
             R"({"uri":"test://none"})")},
      {modern("resources/read", R"("uri":"test://fixed/a/name/b/version/gone")"),
       error(-32602, "getting details: version gone not found",
             R"({"uri":"test://fixed/a/name/b/version/gone"})")},
      {modern("resources/read", R"("uri":"test://broken")"), error(-32603, "no list")},
  };
  for (const auto& [request, reply] : cases)
    EXPECT_EQ(dispatch(request), std::optional<std::string>(reply)) << request;
}

// Which era serves a request, decided by its _meta alone; methods gone from one era are unknown there.
TEST_F(DispatchTest, EraOfEachRequest) {
  const std::string unsupported = R"({"supported":["2026-07-28","2024-11-05"],"requested":"REQUESTED"})";
  // Replaces the nine characters of REQUESTED with the version the client named, so the error data
  // repeats it as sent; an empty version gives "requested":"".
  auto unsupportedData = [&](std::string_view requested) {
    std::string data = unsupported;
    data.replace(data.find("REQUESTED"), 9, requested);
    return data;
  };
  // The version is looked at before the rest of _meta: a value that is not a string is a parameter
  // error, a string the server does not list is -32022. Only once the modern revision is chosen
  // are its capabilities and log level checked. This is why the request with an empty version gets
  // the version error although its capabilities are missing too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Another revision, or no recognisable one.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
       error(-32022, "Unsupported protocol version", unsupportedData("2027-01-01"))},
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":""}}})",
       error(-32022, "Unsupported protocol version", unsupportedData(""))},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}}})",
       error(-32602, "_meta member io.modelcontextprotocol/protocolVersion must be a string")},
      // The modern revision without its required capabilities, or with a level that does not exist.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       error(-32602, "_meta member io.modelcontextprotocol/clientCapabilities is required")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]}}})",
       error(-32602, "_meta member io.modelcontextprotocol/clientCapabilities must be an object")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/logLevel":"verbose"}}})",
       error(-32602,
             "unknown log level \\\"verbose\\\" in _meta: expected debug, info, notice, warning, error, "
             "critical, alert or emergency")},
      // Mixing eras: the handshake is not part of the modern revision, discovery not part of the legacy one.
      {modern("initialize",
              R"("protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"})"),
       error(-32601, "Method initialize not found")},
      {R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})",
       error(-32601, "Method server/discover not found")},
      // The key is the 2026-07-28 revision's, so a request naming an older revision with it asks for
      // that revision as this one defines it: refused unless server/discover lists it. Such requests
      // were served in the legacy era before; a legacy client never sends the key.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})",
       error(-32022, "Unsupported protocol version", unsupportedData("2025-06-18"))},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})",
       error(-32022, "Unsupported protocol version", unsupportedData("2025-11-25"))},
      // The listed legacy revision, and a null one, leave the request in the legacy era.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-11-05"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":null}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      // Removed by the 2026-07-28 revision (the legacy era keeps them, see the tests above).
      {modern("ping"), error(-32601, "Method ping not found")},
      {modern("logging/setLevel", R"("level":"debug")"), error(-32601, "Method logging/setLevel not found")},
      {modern("resources/subscribe", R"("uri":"test://broken")"),
       error(-32601, "Method resources/subscribe not found")},
      {modern("resources/unsubscribe", R"("uri":"test://broken")"),
       error(-32601, "Method resources/unsubscribe not found")},
      {modern("prompts/list"), error(-32601, "prompts not supported")},
  };
  for (const auto& [request, reply] : cases)
    EXPECT_EQ(dispatch(request), std::optional<std::string>(reply)) << request;
  // The table above contains a modern logging/setLevel, so a level other than -1 here would mean
  // that it changed state shared with legacy requests.
  EXPECT_EQ(session_.logLevel(), -1) << "a modern logging/setLevel must not reach the session";
}

// Per-request log levels: a modern request that names one gets the entries logged for its call,
// at that level or more severe, even below the logger's own minimum, through the call's
// notification sink; no other request does, and no entry made for no call or another call.
class RequestLogTest : public ::testing::Test {
 protected:
  RequestLogTest() {
    // Logs two entries for the call, at different levels, and one that names no call. The last
    // must not reach the client although it is severe enough.
    server_.registerTool(
        {mcp::ToolDefinition{.name = "noisy", .properties = {{"mark", json::Object{{"type", "string"}}}}},
         [this](const mcp::RequestContext& context,
                const mcp::CallToolRequest& request) -> Async<Result<mcp::ToolResult>> {
           // The mark is the whole arguments object, such as {"mark":"m"}, which ties an entry to
           // the request it came from.
           std::string mark = json::toJson(json::Value(request.arguments));
           logger_.log(logging::Level::Debug, "debug " + mark, context.call);
           logger_.log(logging::Level::Error, "error " + mark, context.call);
           logger_.log(logging::Level::Error, "for no call " + mark);
           co_return mcp::textResult("done");
         }});
    // Like the registry routines that fetch side by side: another thread logs for the call.
    server_.registerTool(
        {mcp::ToolDefinition{.name = "helped"},
         [this](const mcp::RequestContext& context,
                const mcp::CallToolRequest&) -> Async<Result<mcp::ToolResult>> {
           // The helper gets a copy of the pointer and is joined before the handler returns, so it
           // cannot use the call after its end.
           const calls::Call* call = context.call;
           std::thread([this, call] { logger_.log(logging::Level::Warning, "from a helper", call); }).join();
           co_return mcp::textResult("done");
         }});
    // Stopped while it runs, after it logged, as when its client cancels it ("cancel" as its mark)
    // or the server stops ("shutdown").
    server_.registerTool(
        {mcp::ToolDefinition{.name = "stopped", .properties = {{"mark", json::Object{{"type", "string"}}}}},
         [this](const mcp::RequestContext& context,
                const mcp::CallToolRequest& request) -> Async<Result<mcp::ToolResult>> {
           logger_.log(logging::Level::Error, "before the stop", context.call);
           const std::string* reason = json::stringMember(request.arguments, "mark");
           // The handler stops its own call, which places the stop exactly between the two
           // entries. `reason` is dereferenced without a check, so a request to this tool has to
           // carry a mark.
           context.call->stop(*reason == "shutdown" ? calls::StopReason::Shutdown
                                                    : calls::StopReason::Cancelled);
           logger_.log(logging::Level::Error, "after the stop", context.call);
           co_return mcp::textResult("done");
         }});
  }
  // The logger writes /dev/null from a thread of its own: let it finish before the descriptor goes.
  ~RequestLogTest() override {
    (void)logger_.flush();
    ::close(devNull_);
  }

  struct Answer {
    mcp::Dispatched dispatched;
    std::vector<std::string> notices;  // what reached the call's notification sink, in order
    calls::Era era;                    // the call's, after dispatch
    bool logLeftSet;                   // the call still points to a log after dispatch
  };

  // `meta` is either empty or text that starts with a comma, since it is spliced in directly after
  // the arguments. Each use makes a new call, but with the same id, on the shared server and
  // session.
  Answer call(std::string_view meta, std::string_view mark = "m", std::string_view tool = "noisy") {
    std::string line = fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{{"mark":"{}"}}{}}}}})",
        tool, mark, meta);
    Answer answer{};
    calls::Call call("1");
    // The sink refers to `answer`, which is declared before the call and so outlives it.
    call.notify = [&answer](std::string notice) { answer.notices.push_back(std::move(notice)); };
    answer.dispatched = dispatchLine(&server_, &session_, call, line);
    answer.era = call.era;
    answer.logLeftSet = call.log != nullptr;
    return answer;
  }

  // Declared before the logger, because members are initialised in this order and the logger takes
  // the descriptor.
  int devNull_ = ::open("/dev/null", O_WRONLY);
  // The minimum is Info, so the debug entries of the tool below it can reach a client only through
  // the request's own log.
  logging::Logger logger_{devNull_, logging::Level::Info, "/dev/null"};
  mcp::ProtocolServer server_{"corvane-mcp-server", "0.1.0"};
  mcp::SessionRecord session_{"stdio"};
};

// The result begins with a comma because it follows other members of the params object.
std::string levelMeta(std::string_view level) {
  return fmt::format(
      R"(,"_meta":{{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{{}},"io.modelcontextprotocol/logLevel":"{}"}})",
      level);
}

// `text` is inserted unchanged, so quotes within it must already be escaped for JSON. This is the
// whole notification as the sink receives it.
std::string notice(std::string_view level, std::string_view text) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"notifications/message","params":{{"level":"{}","logger":"corvane-mcp-server","data":"{}"}}}})",
      level, text);
}

TEST_F(RequestLogTest, OnlyTheAskingRequestGetsItsEntriesAtItsLevel) {
  // In the raw string the backslashes are literal, which is how the quotes of the arguments object
  // look once they are nested in the notice.
  const std::string debug = notice("debug", R"(debug {\"mark\":\"m\"})");
  const std::string error = notice("error", R"(error {\"mark\":\"m\"})");
  struct Case {
    std::string meta;
    std::vector<std::string> notices;
    calls::Era era;
  };
  // A level lets through itself and what is more severe: debug yields both of the call's entries,
  // error one, critical none. A modern request that names no level gets none either. The fifth
  // case has a level but no protocol version, and the version is what selects the era.
  const std::vector<Case> cases = {
      {levelMeta("debug"), {debug, error}, calls::Era::Modern},
      {levelMeta("error"), {error}, calls::Era::Modern},
      {levelMeta("critical"), {}, calls::Era::Modern},
      {R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})",
       {},
       calls::Era::Modern},
      // The legacy era knows no per-request level.
      {R"(,"_meta":{"io.modelcontextprotocol/logLevel":"debug"})", {}, calls::Era::Legacy},
      {"", {}, calls::Era::Legacy},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.meta);
    EXPECT_EQ(answer.notices, c.notices) << c.meta;
    EXPECT_TRUE(answer.dispatched.reply.has_value()) << c.meta;
    // The dispatcher decides the era, and the call carries it to every layer below.
    EXPECT_EQ(answer.era, c.era) << c.meta;
    EXPECT_EQ(answer.dispatched.era, c.era) << c.meta;
    // The log belongs to one request, so the call must not keep a pointer to it after dispatch.
    EXPECT_FALSE(answer.logLeftSet) << c.meta << ": the request's log outlived the request";
  }
}

// Entries are assigned by the call passed to log(), not by the thread that logs, so work handed to
// a helper thread still reports to the right client.
TEST_F(RequestLogTest, EntriesLoggedForTheCallOnAnotherThreadCount) {
  Answer answer = call(levelMeta("warning"), "m", "helped");
  EXPECT_EQ(answer.notices, std::vector<std::string>{notice("warning", "from a helper")})
      << answer.dispatched.reply.value_or("");
}

// A stopped call's client hears nothing more of it: none of its log notices go out.
TEST_F(RequestLogTest, AStoppedCallSendsNoNotices) {
  for (std::string_view reason : {"cancel", "shutdown"}) {
    Answer answer = call(levelMeta("debug"), reason, "stopped");
    EXPECT_EQ(answer.notices, std::vector<std::string>{}) << reason;
    EXPECT_FALSE(answer.logLeftSet) << reason;
  }
}

// Over HTTP without an event stream a call has no sink: the entries have nowhere to go.
TEST_F(RequestLogTest, ACallWithoutASinkIsServedAsUsual) {
  // `notify` is left unset here. The request still asks for debug entries, so the missing sink has
  // to be noticed before anything is sent.
  calls::Call call("1");
  mcp::Dispatched answer = dispatchLine(
      &server_, &session_, call,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"noisy","arguments":{})" +
          levelMeta("debug") + "}}");
  EXPECT_EQ(
      answer.reply,
      R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"complete","content":[{"type":"text","text":"done"}],)"
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"corvane-mcp-server","version":"0.1.0"}}}})");
}

// Two threads make 200 calls each against one server, session and logger, and all the calls have
// the id "1". Only the call object can therefore keep their entries apart.
TEST_F(RequestLogTest, ConcurrentRequestsKeepTheirEntriesApart) {
  auto run = [this](std::string mark, std::vector<std::string>& strays) {
    const std::string own = R"(error {\"mark\":\")" + mark + R"(\"})";
    for (int i = 0; i < 200; ++i) {
      for (const std::string& line : call(levelMeta("error"), mark).notices) {
        // Anything other than the thread's own error entry is a stray, including an entry that
        // carries the other thread's mark.
        if (line != notice("error", own)) strays.push_back(line);
      }
    }
  };
  std::vector<std::string> straysA;
  std::vector<std::string> straysB;
  std::thread a(run, "a", std::ref(straysA));
  std::thread b(run, "b", std::ref(straysB));
  a.join();
  b.join();
  // GoogleTest evaluates the streamed part only when the expectation fails, so front() is not
  // called on an empty vector.
  EXPECT_TRUE(straysA.empty()) << straysA.front();
  EXPECT_TRUE(straysB.empty()) << straysB.front();
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- Long-running requests: which ones take a turn, and cancelling them by id

TEST(LongRunningRequests, ToolCallsAndResourceReadsByTheTextOfTheirId) {
  // The key is the id's JSON text, so a string id keeps its quotes and "1" differs from 1. A
  // notification, a client's result, a wrong version or a method in the wrong case gives no key,
  // which leaves the message among the quick ones.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})", "1"},
      {R"({"jsonrpc":"2.0","id":"a","method":"resources/read","params":{"uri":"x"}})", R"("a")"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":"Tools/call"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"tools/call"})", std::nullopt},                     // a notification
      {R"({"jsonrpc":"2.0","id":1,"result":{},"method":"tools/call"})", std::nullopt},  // a client's result
      {R"({"jsonrpc":"1.0","id":1,"method":"tools/call"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [message, key] : cases) {
    Result<json::Document> document = json::Document::parse(message);
    ASSERT_TRUE(document.ok()) << message;
    EXPECT_EQ(mcp::longRunningRequestId(document->root()), key) << message;
  }
}

// notifications/cancelled stops the requests in flight whose id is the same JSON value, however
// either is written, and no other.
TEST_F(DispatchTest, CancellationStopsTheRequestsWithThatId) {
  struct Case {
    const char* id;         // as the request sent it
    const char* requestId;  // as the cancellation names it
    bool stops;
  } cases[] = {
      {"1", "1", true},
      {"7.0", "7", true},
      {R"("a")", R"("a")", true},
      {R"("\u0061b")", R"("ab")", true},
      {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})", true},
      {"1", R"("1")", false},
      {"2", "3", false},
      {"1", "null", false},
  };
  for (const Case& c : cases) {
    Result<json::Document> request = json::Document::parse(
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo"}}}})", c.id));
    ASSERT_TRUE(request.ok()) << c.id;
    // Kept in flight under the key the session uses.
    std::optional<std::string> key = mcp::longRunningRequestId(request->root());
    ASSERT_TRUE(key.has_value()) << c.id;
    // Registered twice below under one key, because a client may reuse an id while the first
    // request still runs. The table has to accept that and give each registration its own handle.
    auto twin = std::make_shared<calls::Call>(*key);
    auto other = std::make_shared<calls::Call>("\"other\"");
    std::vector<mcp::InFlightRequests::Handle> handles{session_.inFlight.begin(*key, twin),
                                                       session_.inFlight.begin(*key, twin),
                                                       session_.inFlight.begin("\"other\"", other)};
    // A cancellation is a notification, so nothing is sent back whether it matched a request or
    // not.
    EXPECT_EQ(
        dispatch(fmt::format(
            R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{},"reason":"x"}}}})",
            c.requestId)),
        std::nullopt);
    EXPECT_EQ(twin->stopReason(), c.stops ? calls::StopReason::Cancelled : calls::StopReason::None)
        << c.id << " cancelled as " << c.requestId;
    EXPECT_FALSE(other->stopped()) << c.id;
    // Each begin() needs its own end(); the session is shared by all the cases, and the size check
    // after the loop would show one left behind.
    for (auto handle : handles) session_.inFlight.end(handle);
  }
  EXPECT_EQ(session_.inFlight.size(), 0u);
}

// The third call was cancelled before the server stops. It has to keep that reason, because the
// reason decides how a request is answered and counted.
TEST(InFlightRequests, StopAllStopsEveryCallForItsReason) {
  mcp::InFlightRequests inFlight;
  auto first = std::make_shared<calls::Call>("1");
  auto second = std::make_shared<calls::Call>("2");
  auto cancelled = std::make_shared<calls::Call>("3");
  cancelled->stop(calls::StopReason::Cancelled);
  for (const auto& call : {first, second, cancelled}) (void)inFlight.begin(call->id, call);
  inFlight.stopAll(calls::StopReason::Shutdown);
  EXPECT_EQ(first->stopReason(), calls::StopReason::Shutdown);
  EXPECT_EQ(second->stopReason(), calls::StopReason::Shutdown);
  EXPECT_EQ(cancelled->stopReason(), calls::StopReason::Cancelled) << "only the first stop counts";
  EXPECT_TRUE(first->stopToken().stop_requested());
}

// ---- The call gate

class CallGateTest : public ::testing::Test {
 protected:
  // A new call asks `gate` for a turn on `loop`; its entry, once the gate has decided.
  std::shared_ptr<std::optional<mcp::CallGate::Entry>> enter(mcp::CallGate& gate, asio::io_context& loop) {
    // The ids are the calls' positions: "0", "1" and so on, which is also how the tests find a
    // call to stop. Each call is allocated separately so that a growing vector does not move one
    // the gate still refers to.
    calls_.push_back(std::make_unique<calls::Call>(std::to_string(calls_.size())));
    auto entry = mcptest::start(loop, gate.enter(*calls_.back()));
    mcptest::settle(loop);
    // The inner optional is empty while the call waits for a turn, and a later settle of its loop
    // can fill it.
    return entry;
  }
  std::shared_ptr<std::optional<mcp::CallGate::Entry>> enter(mcp::CallGate& gate) {
    return enter(gate, loop_);
  }

  using Entry = mcp::CallGate::Entry;
  using Slot = std::optional<Entry>;
  asio::io_context loop_;
  std::vector<std::unique_ptr<calls::Call>> calls_;
};

// The first number limits the running calls, the second the waiting ones. With 2 and 2, five calls
// in a row give two admitted, two still waiting and one turned away as busy.
TEST_F(CallGateTest, AdmitsUpToTheBoundQueuesUpToTheWaitingRoomAndTurnsTheRestAway) {
  mcp::CallGate gate(2, 2);
  EXPECT_FALSE(gate.full());
  auto first = enter(gate);
  EXPECT_EQ(*first, Slot(Entry::Admitted));
  EXPECT_FALSE(gate.full());
  auto second = enter(gate);
  EXPECT_EQ(*second, Slot(Entry::Admitted));
  // full() tells that no turn is free; it does not wait for the queue to fill up, as there is room
  // for two more calls here.
  EXPECT_TRUE(gate.full());
  auto third = enter(gate);
  auto fourth = enter(gate);
  EXPECT_EQ(*third, std::nullopt);
  EXPECT_EQ(*fourth, std::nullopt);
  auto fifth = enter(gate);
  EXPECT_EQ(*fifth, Slot(Entry::Busy));
  EXPECT_EQ(gate.running(), 2u);
  EXPECT_EQ(gate.waiting(), 2u);

  // A waiting room of zero turns a call away as soon as the turns are taken, without queueing it.
  mcp::CallGate noRoom(1, 0);
  EXPECT_EQ(*enter(noRoom), Slot(Entry::Admitted));
  EXPECT_EQ(*enter(noRoom), Slot(Entry::Busy));
  EXPECT_EQ(noRoom.waiting(), 0u);
}

// A leaving call hands its turn to the first waiter: the count of running calls stays, and the
// gate stays full until no one waits.
TEST_F(CallGateTest, TurnsPassInArrivalOrder) {
  mcp::CallGate gate(1, 3);
  std::vector<std::shared_ptr<Slot>> entries;
  for (int i = 0; i < 4; ++i) entries.push_back(enter(gate));
  EXPECT_EQ(*entries[0], Slot(Entry::Admitted));
  // After each leave exactly one more call may hold an entry. In the first round next is 1, the
  // second call is admitted, and 4 - 1 - 1 = 2 calls still wait.
  for (size_t next = 1; next < entries.size(); ++next) {
    for (size_t i = next; i < entries.size(); ++i) EXPECT_EQ(*entries[i], std::nullopt) << i;
    gate.leave();
    mcptest::settle(loop_);
    EXPECT_EQ(*entries[next], Slot(Entry::Admitted)) << next;
    EXPECT_EQ(gate.running(), 1u);
    EXPECT_EQ(gate.waiting(), entries.size() - 1 - next);
    EXPECT_TRUE(gate.full());
  }
  // With the queue empty the turn has nobody to go to, so this leave lowers the count to 0 and the
  // gate opens again.
  gate.leave();
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_FALSE(gate.full());
  EXPECT_EQ(*enter(gate), Slot(Entry::Admitted));
}

// A waiter stopped (from another thread, as a cancellation read by another loop is) leaves the
// queue at once, and the turn goes past it. A call stopped before it asks takes nothing.
TEST_F(CallGateTest, AStoppedWaiterLeavesTheQueueAndNeverGetsATurn) {
  mcp::CallGate gate(1, 2);
  auto running = enter(gate);
  auto stopped = enter(gate);
  auto next = enter(gate);
  // calls_[1] is the second call that entered, thus the first in the queue. Without the stop it
  // would be the one to get the next turn.
  std::thread([this] { calls_[1]->stop(calls::StopReason::Cancelled); }).join();
  mcptest::settle(loop_);
  EXPECT_EQ(*stopped, Slot(Entry::Stopped));
  EXPECT_EQ(gate.waiting(), 1u);
  // Leaving the queue frees a place in it but not a turn, so the call behind goes on waiting until
  // the running one leaves.
  EXPECT_EQ(*next, std::nullopt);
  gate.leave();
  mcptest::settle(loop_);
  EXPECT_EQ(*next, Slot(Entry::Admitted));
  EXPECT_EQ(gate.running(), 1u);
  gate.leave();
  EXPECT_EQ(gate.running(), 0u);

  // Made by hand, as enter() would ask the gate before the test had a chance to stop the call.
  calls_.push_back(std::make_unique<calls::Call>("early"));
  calls_.back()->stop(calls::StopReason::Shutdown);
  auto early = mcptest::start(loop_, gate.enter(*calls_.back()));
  mcptest::settle(loop_);
  EXPECT_EQ(*early, Slot(Entry::Stopped));
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

// Given the turn and stopped before it resumes, a waiter holds that turn (its caller leaves it
// again), so no turn is lost.
TEST_F(CallGateTest, AWaiterStoppedAfterItsTurnCameKeepsIt) {
  mcp::CallGate gate(1, 1);
  auto first = enter(gate);
  auto second = enter(gate);
  gate.leave();
  // The loop is not run between leave() and this stop, so the second call already owns the turn
  // but has not resumed to learn of it. Were it reported as stopped, its caller would not leave
  // the gate and the turn would be lost.
  calls_[1]->stop(calls::StopReason::Cancelled);
  mcptest::settle(loop_);
  EXPECT_EQ(*second, Slot(Entry::Admitted));
  // The turn moved from the first call to the second, so the count is 1 until the second one
  // leaves as well.
  EXPECT_EQ(gate.running(), 1u);
  gate.leave();
  EXPECT_EQ(gate.running(), 0u);
}

// Over HTTP each connection's calls run on one of several loops: a waiter resumes on its own.
TEST_F(CallGateTest, AWaiterResumesOnItsOwnLoop) {
  mcp::CallGate gate(1, 1);
  asio::io_context other;
  auto first = enter(gate, loop_);
  auto second = enter(gate, other);
  EXPECT_EQ(*second, std::nullopt);
  // Called with neither loop running. Settling the first loop must not resume the waiter, which
  // belongs to the other one.
  gate.leave();
  mcptest::settle(loop_);
  EXPECT_EQ(*second, std::nullopt) << "resumed on another loop";
  mcptest::settle(other);
  EXPECT_EQ(*second, Slot(Entry::Admitted));
}

// ---- Serving a message: the quick methods at once, long-running ones through the gate and
// under their deadline; which stopped calls are answered

class ServeMessageTest : public ::testing::Test {
 protected:
  // The one tool waits until its call is stopped, as one hung on the registry does.
  ServeMessageTest() {
    server_.registerTool({mcp::ToolDefinition{.name = "hang"},
                          [this](const mcp::RequestContext& context,
                                 const mcp::CallToolRequest&) -> Async<Result<mcp::ToolResult>> {
                            // Counted before the handler waits, so the number shows which calls
                            // got as far as their handler, including those that are stopped later.
                            ++started_;
                            // The handler ends only through a stop, so a test decides when each
                            // call finishes. The reason chooses the error text, which lets a reply
                            // show that the handler itself supplied the answer.
                            const calls::StopReason reason = co_await mcptest::stopOf(*context.call);
                            const bool late = reason == calls::StopReason::Deadline;
                            co_return makeError(late ? "past its deadline" : "stopped");
                          }});
  }
  // Stops what still runs, so that no call outlives the loop.
  ~ServeMessageTest() override {
    // A stop after an earlier one changes nothing, so finished and cancelled calls need no special
    // treatment.
    for (const auto& call : calls_) call->stop(calls::StopReason::Shutdown);
    mcptest::settle(loop_);
  }

  static std::string hang(int id) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"hang"}}}})", id);
  }

  // Starts serving `line` for a new call with `deadline`; the answer once it is there.
  std::shared_ptr<std::optional<mcp::Dispatched>> serve(
      const std::string& line, calls::Clock::time_point deadline = calls::Clock::time_point::max()) {
    // The line is parsed once as a document, which the dispatcher reads, while the call's id is
    // taken from the raw text.
    Result<json::Document> document = json::Document::parse(line);
    EXPECT_TRUE(document.ok()) << line;
    // Held by pointer, so that a root handed to a call that is still waiting stays valid when the
    // vector grows with later messages.
    documents_.push_back(std::make_unique<json::Document>(std::move(*document)));
    // The call's id is the id's text as the message holds it, as a transport makes it.
    calls_.push_back(
        std::make_shared<calls::Call>(std::string(json::memberText(line, "id").value_or("")), deadline));
    auto answer =
        mcptest::start(loop_, mcp::serveMessage(serving_, calls_.back(), documents_.back()->root()));
    // Lets the call go as far as it can. A quick or refused one has its answer now; a hanging or
    // queued one leaves the optional empty.
    mcptest::settle(loop_);
    return answer;
  }

  asio::io_context loop_;
  mcp::ProtocolServer server_{"corvane-mcp-server", "0.1.0"};
  mcp::SessionRecord session_{"stdio"};
  // One call runs and two wait, so a fourth long-running call is refused.
  mcp::CallGate gate_{1, 2};
  // Holds pointers to the members above, which the calls share; nothing in it is owned.
  const mcp::ServingContext serving_{&server_, &session_, &gate_};
  // How many times the hanging tool's handler was entered. It is not lowered when a call ends.
  int started_ = 0;
  std::vector<std::unique_ptr<json::Document>> documents_;  // each outlives its call
  std::vector<std::shared_ptr<calls::Call>> calls_;
};

TEST_F(ServeMessageTest, QuickMethodsAreAnsweredWhenEveryTurnIsTakenAndTheRestAreTurnedAway) {
  auto running = serve(hang(1));
  auto waiting = serve(hang(2));
  auto alsoWaiting = serve(hang(3));
  // Three calls were served but one handler ran, so the other two are held at the gate and not
  // inside the tool.
  EXPECT_EQ(started_, 1);
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(waiting->has_value());

  // A ping needs no turn, so it has to be answered at once although the one turn is taken and the
  // waiting room is full.
  auto ping = serve(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  ASSERT_TRUE(ping->has_value());
  EXPECT_EQ((*ping)->reply, R"({"jsonrpc":"2.0","id":4,"result":{}})");
  // The fourth long-running call gets an error instead of waiting. The numbers in its message are
  // the running and waiting calls of the gate.
  auto busy = serve(hang(5));
  ASSERT_TRUE(busy->has_value());
  EXPECT_EQ(
      (*busy)->reply,
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"server busy: 1 calls in flight and 2 )"
      R"(waiting; try again later"}})");
  EXPECT_EQ(started_, 1);
}

// A call stopped for any reason but its deadline gets no reply; one past its deadline gets its
// handler's answer. Either way its turn goes to the next call.
TEST_F(ServeMessageTest, OnlyACallPastItsDeadlineIsAnsweredOnceStopped) {
  // Each round uses the same fixture, so a turn not given back in one would fail the assertion on
  // running() in the next.
  for (calls::StopReason reason :
       {calls::StopReason::Cancelled, calls::StopReason::Disconnected, calls::StopReason::Shutdown}) {
    auto answer = serve(hang(1));
    ASSERT_EQ(gate_.running(), 1u);
    calls_.back()->stop(reason);
    mcptest::settle(loop_);
    ASSERT_TRUE(answer->has_value()) << static_cast<int>(reason);
    // The outer optional is set and the inner one empty: serving has finished and decided to send
    // nothing.
    EXPECT_EQ((*answer)->reply, std::nullopt) << static_cast<int>(reason);
    EXPECT_EQ(gate_.running(), 0u) << static_cast<int>(reason);
  }
  // The timer needs real time, so the loop is driven until the answer is there; ten seconds is
  // only the limit for a failing test.
  auto late = serve(hang(2), calls::Clock::now() + 20ms);
  ASSERT_TRUE(mcptest::runUntil(loop_, 10s, [&] { return late->has_value(); }));
  EXPECT_EQ(calls_.back()->stopReason(), calls::StopReason::Deadline);
  EXPECT_EQ((*late)->reply,
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"past its deadline"}})");
  EXPECT_EQ(gate_.running(), 0u);
  // Three calls from the loop and the late one, each of which reached the handler.
  EXPECT_EQ(started_, 4);
}

// A waiting call that is cancelled never runs and is not answered; the turn goes to the next one.
TEST_F(ServeMessageTest, ACancelledWaitingCallNeverRuns) {
  auto running = serve(hang(1));
  auto cancelled = serve(hang(2));
  auto next = serve(hang(3));
  // calls_ is in the order of serving, so index 1 is the first waiting call while index 0 keeps
  // the turn.
  calls_[1]->stop(calls::StopReason::Cancelled);
  mcptest::settle(loop_);
  ASSERT_TRUE(cancelled->has_value());
  EXPECT_EQ((*cancelled)->reply, std::nullopt);
  EXPECT_EQ(gate_.waiting(), 1u);

  calls_[0]->stop(calls::StopReason::Cancelled);
  mcptest::settle(loop_);
  // The first and the third call. Had the cancelled one been given the turn, the count would be
  // the same at this point but the third would still be waiting, so the count is checked again at
  // the end.
  EXPECT_EQ(started_, 2);
  EXPECT_FALSE(next->has_value());
  calls_[2]->stop(calls::StopReason::Shutdown);
  mcptest::settle(loop_);
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(started_, 2) << "the cancelled call ran";
  EXPECT_EQ(gate_.running(), 0u);
}

// The deadline counts from the request's arrival: one that passes while the call waits for a
// turn stops it there, and the call is still answered, since only its deadline stopped it.
TEST_F(ServeMessageTest, ACallWhoseDeadlinePassesWhileItWaitsIsAnswered) {
  // Holds the only turn for the whole test, so the second call cannot get one before its deadline.
  auto running = serve(hang(1));
  auto late = serve(hang(2), calls::Clock::now() + 20ms);
  ASSERT_TRUE(mcptest::runUntil(loop_, 10s, [&] { return late->has_value(); }));
  EXPECT_EQ(calls_[1]->stopReason(), calls::StopReason::Deadline);
  // Its handler runs without a turn and fails at once, as a call in flight past its deadline does.
  EXPECT_EQ(started_, 2);
  EXPECT_EQ(gate_.waiting(), 0u);
  EXPECT_EQ(gate_.running(), 1u) << "the late call gave back a turn it never had";
  ASSERT_TRUE((*late)->reply.has_value()) << "a call past its deadline went unanswered";
  // Compares just the start, so the test settles that an error is sent for id 2 without fixing its
  // code or text.
  EXPECT_TRUE((*late)->reply->starts_with(R"({"jsonrpc":"2.0","id":2,"error":{"code":)")) << *(*late)->reply;
}

// Each request is counted once, by how it ended; its labels are the server's own method and tool
// names, so names a client makes up fold into one value and never show in a scrape.
TEST_F(ServeMessageTest, RequestsAreCountedByOutcomeUnderTheServersOwnNames) {
  // The metrics belong to the process and other tests count in them too, so this test compares
  // differences and not absolute values.
  metrics::ServerMetrics& counted = metrics::serverMetrics();
  struct Expected {
    std::string_view method, tool, outcome;
    std::uint64_t more;
  };
  // `more` is the growth expected by the end. The last two rows expect 0: a stopped, refused or
  // late call of the hanging tool must not be counted a second time as ok or error.
  const std::vector<Expected> expected{{"tools/call", "hang", "cancelled", 1},
                                       {"tools/call", "hang", "disconnected", 1},
                                       {"tools/call", "hang", "shutdown", 1},
                                       {"tools/call", "hang", "busy", 1},
                                       {"tools/call", "hang", "deadline", 1},
                                       {"tools/call", "other", "error", 1},
                                       {"ping", "", "ok", 1},
                                       {"other", "", "error", 1},
                                       {"tools/call", "hang", "ok", 0},
                                       {"tools/call", "hang", "error", 0}};
  auto value = [&](const Expected& e) {
    return counted.requests.with({e.method, e.tool, e.outcome}).value();
  };
  std::vector<std::uint64_t> before;
  for (const Expected& e : expected) before.push_back(value(e));
  const std::uint64_t busyBefore =
      counted.rejected[static_cast<std::size_t>(metrics::Rejection::Busy)]->value();
  // The last cumulative bucket includes all those before it, so it is the number of calls timed so
  // far.
  const std::uint64_t timedBefore = counted.requestDuration.with({"tools/call"}).cumulativeCounts().back();
  const std::int64_t inFlightBefore = counted.callsInFlight.value();

  // The first call takes the turn and the next two fill the waiting room, which makes the one with
  // id 5 the refused one.
  serve(hang(1));
  EXPECT_EQ(counted.callsInFlight.value(), inFlightBefore + 1) << "a call holding a turn is in flight";
  serve(hang(2));
  serve(hang(3));
  EXPECT_EQ(counted.callsInFlight.value(), inFlightBefore + 1) << "waiting calls are not in flight";
  serve(hang(5));  // the waiting room is full
  serve(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  const calls::StopReason stops[] = {calls::StopReason::Cancelled, calls::StopReason::Disconnected,
                                     calls::StopReason::Shutdown};
  // Each stop frees the turn and settling hands it to the next waiter. So the second and third
  // call are running, not waiting, when their own stop comes.
  for (std::size_t i = 0; i < 3; ++i) {
    calls_[i]->stop(stops[i]);
    mcptest::settle(loop_);
  }
  // A tool name with a quote in it would also upset the text format of a scrape if it were used as
  // a label; it is counted as "other".
  serve(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"evil\"tool"}})");
  serve(R"({"jsonrpc":"2.0","id":8,"method":"evil/method"})");
  // The row for other and error expects a single count, which the unknown method accounts for, so
  // this notification must not be counted there as well.
  serve(R"({"jsonrpc":"2.0","method":"notifications/evil"})");
  auto late = serve(hang(9), calls::Clock::now() + 20ms);
  ASSERT_TRUE(mcptest::runUntil(loop_, 10s, [&] { return late->has_value(); }));

  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(value(e) - before[i], e.more) << e.method << " " << e.tool << " " << e.outcome;
  }
  EXPECT_EQ(counted.rejected[static_cast<std::size_t>(metrics::Rejection::Busy)]->value() - busyBefore, 1u);
  // The six are the cancelled, disconnected, shut down, busy and late calls and the one with an
  // unknown tool, so refused calls are timed too.
  EXPECT_EQ(counted.requestDuration.with({"tools/call"}).cumulativeCounts().back() - timedBefore, 6u);
  // A gauge that did not return to its start would mean that a call gave its turn back without
  // being taken off the count.
  EXPECT_EQ(counted.callsInFlight.value(), inFlightBefore);
  const std::string scrape = metrics::Registry::process().scrape();
  // All the made-up names contain "evil", so one search covers the tool, the method and the
  // notification.
  EXPECT_THAT(scrape, ::testing::Not(::testing::HasSubstr("evil")));
}

}  // namespace
