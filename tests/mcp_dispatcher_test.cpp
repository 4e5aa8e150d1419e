#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/call_limits.h"
#include "json/document.h"
#include "json/writer.h"
#include "log/logger.h"
#include "mcp/dispatcher.h"
#include "mcp/server.h"

namespace {

// A server like the real one, with small test registrations.
std::unique_ptr<mcp::ProtocolServer> makeTestServer() {
  auto server = std::make_unique<mcp::ProtocolServer>(
      "corvane-mcp-server", "0.1.0",
      std::vector<mcp::ServerOption>{mcp::withToolCapabilities(true),
                                     mcp::withResourceCapabilities(true, true), mcp::withLogging()});
  server->registerTool(
      {mcp::ToolDefinition{.name = "echo",
                           .description = "Echoes",
                           .properties = {{"text", json::Object{{"type", "string"}}}},
                           .required = {"text"}},
       [](const mcp::RequestContext&, const mcp::CallToolRequest& request) -> Result<mcp::ToolResult> {
         return mcp::textResult(json::toJson(json::Value(request.arguments)));
       }});
  server->registerTool(
      {mcp::ToolDefinition{.name = "fail"},
       [](const mcp::RequestContext&, const mcp::CallToolRequest&) -> Result<mcp::ToolResult> {
         return wrapError("getting docs", makeError("error: 404 Not Found"));
       }});
  server->registerResource(
      {{"test://fixed/a/name/b/version/c", "Fixed", "A fixed one", "text/markdown"},
       [](const mcp::RequestContext&,
          const mcp::ReadResourceRequest& request) -> Result<std::vector<mcp::ResourceTextItem>> {
         return std::vector<mcp::ResourceTextItem>{
             {request.uri, "text/markdown", "fixed " + json::toJson(json::Value(request.arguments))}};
       }});
  server->registerResource(
      {{"test://broken", "Broken", "", ""},
       [](const mcp::RequestContext&, const mcp::ReadResourceRequest&)
           -> Result<std::vector<mcp::ResourceTextItem>> { return makeError("no list"); }});
  server->registerTemplate({{"test://fixed/{ns}/name/{name}/version/{version}", "Details", "", "text/plain"},
                            [](const mcp::RequestContext&, const mcp::ReadResourceRequest& request)
                                -> Result<std::vector<mcp::ResourceTextItem>> {
                              return std::vector<mcp::ResourceTextItem>{
                                  {request.uri, "", json::toJson(json::Value(request.arguments))}};
                            }});
  return server;
}

struct Exchange {
  const char* request;
  std::optional<std::string> reply;
};

class DispatchTest : public ::testing::Test {
 protected:
  std::optional<std::string> dispatch(std::string_view line) {
    Result<json::Document> document = json::Document::parse(line);
    EXPECT_TRUE(document.ok()) << line;
    if (!document) return std::nullopt;
    return mcp::dispatch(context_, document->root()).reply;
  }

  void expectAll(const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
      std::optional<std::string> reply = dispatch(e.request);
      EXPECT_EQ(reply, e.reply) << e.request;
    }
  }

  std::unique_ptr<mcp::ProtocolServer> server_ = makeTestServer();
  mcp::SessionRecord session_{"stdio"};
  mcp::RequestContext context_{server_.get(), &session_};
};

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
  auto unknown = [](std::string_view level) {
    return fmt::format(
        R"({{"code":-32602,"message":"unknown log level \"{}\": expected debug, info, notice, )"
        R"(warning, error, critical, alert or emergency"}})",
        level);
  };
  const std::string required = R"({"code":-32602,"message":"level is required"})";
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

TEST_F(DispatchTest, MissingCapabilities) {
  mcp::ProtocolServer bare("s", "1");
  mcp::RequestContext context{&bare, nullptr};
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
    Result<json::Document> document = json::Document::parse(c.request);
    ASSERT_TRUE(document.ok());
    EXPECT_EQ(mcp::dispatch(context, document->root()).reply, std::optional<std::string>(c.reply))
        << c.request;
  }
}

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

  server_->setInstructions("Use <tools>");
  EXPECT_EQ(
      dispatch(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"),
      R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2024-11-05","capabilities":{"logging":{},"resources":{"subscribe":true,"listChanged":true},"tools":{"listChanged":true}},"serverInfo":{"name":"corvane-mcp-server","version":"0.1.0"},"instructions":"Use \u003ctools\u003e"}})");
}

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
  });
}

// Announced by "subscribe": true. Any URI is accepted, listed or not: nothing ever changes.
TEST_F(DispatchTest, Subscriptions) {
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
  for (std::string method : {"resources/subscribe", "resources/unsubscribe"}) {
    for (const auto& [params, member] : cases) {
      const std::string request = R"({"jsonrpc":"2.0","id":4,"method":")" + method + '"' + params + '}';
      std::string reply = R"({"jsonrpc":"2.0","id":4,)" + member.substr(1);
      if (size_t at = reply.find("METHOD"); at != std::string::npos) reply.replace(at, 6, method);
      EXPECT_EQ(dispatch(request), std::optional<std::string>(reply)) << request;
    }
  }
}

TEST(ProtocolServer, ListChangeNoticesOnlyForInitialisedSessions) {
  auto server = makeTestServer();
  auto waiting = std::make_shared<mcp::SessionRecord>("waiting");
  auto ready = std::make_shared<mcp::SessionRecord>("ready");
  auto gone = std::make_shared<mcp::SessionRecord>("gone");
  ready->initialized = true;
  gone->initialized = true;
  server->registerSession(waiting);
  server->registerSession(ready);
  server->registerSession(gone);
  server->unregisterSession("gone");

  server->registerTool({mcp::ToolDefinition{.name = "late"}, nullptr});
  server->registerTemplate({{"x://{a}", "X", "", ""}, nullptr});
  server->registerResource({{"x://r", "R", "", ""}, nullptr});

  // A marker queued last shows what was queued before it without blocking.
  for (auto* session : {waiting.get(), ready.get(), gone.get()})
    ASSERT_TRUE(session->queueNotification("marker"));
  EXPECT_EQ(ready->nextNotification(), mcp::notificationLine("notifications/tools/list_changed"));
  EXPECT_EQ(ready->nextNotification(), mcp::notificationLine("notifications/resources/list_changed"));
  EXPECT_EQ(ready->nextNotification(), mcp::notificationLine("notifications/resources/list_changed"));
  EXPECT_EQ(ready->nextNotification(), "marker");
  EXPECT_EQ(waiting->nextNotification(), "marker");
  EXPECT_EQ(gone->nextNotification(), "marker");
}

TEST(ProtocolServer, NotificationQueueDropsWhenFull) {
  mcp::SessionRecord session("s");
  for (size_t i = 0; i < mcp::SessionRecord::kNotificationQueueSize; ++i) {
    EXPECT_TRUE(session.queueNotification("n" + std::to_string(i)));
  }
  EXPECT_FALSE(session.queueNotification("dropped"));
  EXPECT_EQ(session.nextNotification(), "n0");
  EXPECT_TRUE(session.queueNotification("again"));
  session.closeNotifications();
  EXPECT_EQ(session.nextNotification(), std::nullopt);
  EXPECT_FALSE(session.queueNotification("after close"));
}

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
constexpr std::string_view kServerInfo =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"corvane-mcp-server","version":"0.1.0"}})";

// A modern request: `params` members (possibly none) followed by the required _meta.
std::string modern(std::string_view method, std::string_view params = {}) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{{{}{}{}}}}})", method, params,
                     params.empty() ? "" : ",", kModernMeta);
}

std::string result(std::string_view members) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"resultType":"complete",{}}}}})", members);
}

std::string error(int code, std::string_view message, std::string_view data = {}) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"error":{{"code":{},"message":"{}"{}{}}}}})", code, message,
                     data.empty() ? "" : ",\"data\":", data);
}

TEST_F(DispatchTest, ModernEraResults) {
  const std::string catalogue =
      std::string(R"("ttlMs":3600000,"cacheScope":"public",)") + std::string(kServerInfo);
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
      // A missing resource is -32602 here, with its URI; a failing read stays -32603.
      {modern("resources/read", R"("uri":"test://none")"),
       error(-32602, "handler not found for resource URI 'test://none': resource not found",
             R"({"uri":"test://none"})")},
      {modern("resources/read", R"("uri":"test://broken")"), error(-32603, "no list")},
  };
  for (const auto& [request, reply] : cases)
    EXPECT_EQ(dispatch(request), std::optional<std::string>(reply)) << request;
}

// Which era serves a request, decided by its _meta alone; methods gone from one era are unknown there.
TEST_F(DispatchTest, EraOfEachRequest) {
  const std::string unsupported = R"({"supported":["2026-07-28","2024-11-05"],"requested":"REQUESTED"})";
  auto unsupportedData = [&](std::string_view requested) {
    std::string data = unsupported;
    data.replace(data.find("REQUESTED"), 9, requested);
    return data;
  };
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
      // A legacy revision named in _meta, and a null one, leave the request in the legacy era.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})",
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
  EXPECT_EQ(session_.logLevel(), -1) << "a modern logging/setLevel must not reach the session";
}

// Per-request log levels: a modern request that names one gets the entries logged while it was
// served, at that level or more severe, even below the logger's own minimum; no other request does.
class RequestLogTest : public ::testing::Test {
 protected:
  RequestLogTest() {
    server_.registerTool(
        {mcp::ToolDefinition{.name = "noisy", .properties = {{"mark", json::Object{{"type", "string"}}}}},
         [this](const mcp::RequestContext&, const mcp::CallToolRequest& request) -> Result<mcp::ToolResult> {
           std::string mark = json::toJson(json::Value(request.arguments));
           logger_.log(logging::Level::Debug, "debug " + mark);
           logger_.log(logging::Level::Error, "error " + mark);
           return mcp::textResult("done");
         }});
    // Like the registry routines that fetch side by side: a helper thread takes the call's limits on.
    server_.registerTool(
        {mcp::ToolDefinition{.name = "helped"},
         [this](const mcp::RequestContext&, const mcp::CallToolRequest&) -> Result<mcp::ToolResult> {
           const calls::CallLimits limits = calls::currentCall();
           std::thread([&] {
             calls::CallScope scope(limits);
             logger_.log(logging::Level::Warning, "from a helper");
           }).join();
           return mcp::textResult("done");
         }});
  }
  // The logger writes /dev/null from a thread of its own: let it finish before the descriptor goes.
  ~RequestLogTest() override {
    (void)logger_.flush();
    ::close(devNull_);
  }

  mcp::Dispatched call(std::string_view meta, std::string_view mark = "m", std::string_view tool = "noisy") {
    std::string line = fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{{"mark":"{}"}}{}}}}})",
        tool, mark, meta);
    Result<json::Document> document = json::Document::parse(line);
    EXPECT_TRUE(document.ok()) << line;
    return mcp::dispatch(context_, document->root());
  }

  int devNull_ = ::open("/dev/null", O_WRONLY);
  logging::Logger logger_{devNull_, logging::Level::Info, "/dev/null"};
  mcp::ProtocolServer server_{"corvane-mcp-server", "0.1.0"};
  mcp::SessionRecord session_{"stdio"};
  mcp::RequestContext context_{&server_, &session_};
};

std::string levelMeta(std::string_view level) {
  return fmt::format(
      R"(,"_meta":{{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{{}},"io.modelcontextprotocol/logLevel":"{}"}})",
      level);
}

std::string notice(std::string_view level, std::string_view text) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"notifications/message","params":{{"level":"{}","logger":"corvane-mcp-server","data":"{}"}}}})",
      level, text);
}

TEST_F(RequestLogTest, OnlyTheAskingRequestGetsItsEntriesAtItsLevel) {
  const std::string debug = notice("debug", R"(debug {\"mark\":\"m\"})");
  const std::string error = notice("error", R"(error {\"mark\":\"m\"})");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {levelMeta("debug"), {debug, error}},
      {levelMeta("error"), {error}},
      {levelMeta("critical"), {}},
      {R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})",
       {}},
      // The legacy era knows no per-request level.
      {R"(,"_meta":{"io.modelcontextprotocol/logLevel":"debug"})", {}},
  };
  for (const auto& [meta, notices] : cases) {
    mcp::Dispatched answer = call(meta);
    EXPECT_EQ(answer.notifications, notices) << meta;
    EXPECT_TRUE(answer.reply.has_value()) << meta;
  }
}

TEST_F(RequestLogTest, EntriesOfTheCallsHelperThreadsCount) {
  mcp::Dispatched answer = call(levelMeta("warning"), "m", "helped");
  EXPECT_EQ(answer.notifications, std::vector<std::string>{notice("warning", "from a helper")})
      << answer.reply.value_or("");
  EXPECT_EQ(calls::currentCall().log, nullptr) << "the request's log outlived the request";
}

TEST_F(RequestLogTest, ConcurrentRequestsKeepTheirEntriesApart) {
  auto run = [this](std::string mark, std::vector<std::string>& strays) {
    const std::string own = R"(error {\"mark\":\")" + mark + R"(\"})";
    for (int i = 0; i < 200; ++i) {
      for (const std::string& line : call(levelMeta("error"), mark).notifications) {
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
  EXPECT_TRUE(straysA.empty()) << straysA.front();
  EXPECT_TRUE(straysB.empty()) << straysB.front();
}
