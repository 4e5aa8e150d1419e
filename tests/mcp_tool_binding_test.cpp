// Tools bound to typed argument records: the schema a binding makes, and how a call's arguments
// become the record (conversions, defaults, checks and their errors).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "log/logger.h"
#include "mcp/catalogue_json.h"
#include "mcp/tool_binding.h"

namespace {

struct Args {
  std::string text;
  std::string kind;
  std::string raw;
  int32_t count = -1;
};

using When = mcp::ArgumentCheck::When;
// Named rather than written as {} in place: g++ 12 at -O3 then reports its text as uninitialized.
const mcp::ToolAnnotations kDefaultAnnotations{};

// A logger that writes nowhere and keeps the error entries handed to its observer.
class ErrorLog {
 public:
  ErrorLog() : fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)), logger_(fd_, logging::Level::Info) {
    logger_.setObserver([this](logging::Level, std::string_view message) { entries.emplace_back(message); });
    logger_.setObserverLevel(logging::Level::Error);
  }
  ~ErrorLog() {
    logger_.setObserver({});
    close(fd_);
  }
  logging::Logger& logger() { return logger_; }
  std::vector<std::string> entries;

 private:
  int fd_;
  logging::Logger logger_;
};

std::string toolJson(const mcp::ToolEntry& entry) {
  std::string out;
  mcp::appendToolJson(out, entry.tool);
  return out;
}

mcp::TypedToolHandler<Args> echoHandler() {
  return [](const Args& args) -> Result<std::string> {
    return args.text + "|" + args.kind + "|" + args.raw + "|" + std::to_string(args.count);
  };
}

TEST(ToolBindingSchema, ParametersMakeTheInputSchema) {
  ErrorLog log;
  struct Case {
    const char* label;
    mcp::ToolBinding<Args> binding;
    std::string json;
  } cases[] = {
      {"every fact, members sorted, required in declaration order",
       {.name = "t",
        .description = "<&>",
        .annotations = {.title = {},
                        .readOnlyHint = true,
                        .destructiveHint = false,
                        .idempotentHint = true,
                        .openWorldHint = true},
        .parameters = {mcp::stringParameter("zeta", &Args::text, {.required = true}),
                       mcp::offsetParameter(
                           "count", &Args::count,
                           {.description = "How many", .required = true, .defaultNumber = 10, .minimum = 1}),
                       mcp::stringParameter("kind", &Args::kind,
                                            {.enumValues = {"b", "a"}, .defaultText = "b"}),
                       mcp::anyValueAsTextParameter("raw", &Args::raw, {.description = "Any"})}},
       R"({"annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true},)"
       R"("description":"\u003c\u0026\u003e","inputSchema":{"properties":{"count":{"default":10,"description":"How many",)"
       R"("minimum":1,"type":"number"},"kind":{"default":"b","enum":["b","a"],"type":"string"},)"
       R"("raw":{"description":"Any","type":"string"},"zeta":{"type":"string"}},"required":["zeta","count"],)"
       R"("type":"object"},"name":"t"})"},
      {"no parameters, default annotations, no description",
       {.name = "none", .description = {}, .annotations = kDefaultAnnotations, .parameters = {}},
       R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
       R"("inputSchema":{"properties":{},"type":"object"},"name":"none"})"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(toolJson(mcp::bindTool(std::move(c.binding), echoHandler(), log.logger())), c.json) << c.label;
  }
}

TEST(ToolBindingArguments, ConversionsDefaultsAndChecks) {
  struct Case {
    const char* label;
    json::Object arguments;
    std::string text;     // the handler's echo of the record, or
    std::string error;    // the call's error text
    bool logged = false;  // whether that error was logged
    When textCheck = When::Never;
  } cases[] = {
      {"absent: empty, default text, empty raw, default number", {}, "|plain||7"},
      {"values as sent", {{"text", "hi"}, {"kind", "fancy"}, {"raw", "v1"}, {"count", 3}}, "hi|fancy|v1|3"},
      {"non-string text counts as absent; an empty kind takes the default",
       {{"text", 5}, {"kind", ""}},
       "|plain||7"},
      {"a non-string kind takes the default", {{"kind", json::Array{"x"}}}, "|plain||7"},
      {"any value's JSON text",
       {{"raw", json::Object{{"b", 1}, {"a", true}}}},
       R"(|plain|{"a":true,"b":1}|7)"},
      {"null is JSON text null", {{"raw", nullptr}}, "|plain|null|7"},
      {"a number is truncated toward zero", {{"count", -2.9}}, "|plain||-2"},
      {"and clamped to 32 bits", {{"count", 1e12}}, "|plain||2147483647"},
      {"a string is no number", {{"count", "4"}}, "|plain||7"},
      {"absent fails an Absent check, logged", {}, "", "text missing", true, When::Absent},
      {"a non-string fails an Absent check", {{"text", true}}, "", "text missing", true, When::Absent},
      {"empty passes an Absent check", {{"text", ""}}, "|plain||7", "", false, When::Absent},
      {"empty fails an AbsentOrEmpty check", {{"text", ""}}, "", "text missing", true, When::AbsentOrEmpty},
  };
  for (const Case& c : cases) {
    ErrorLog log;
    mcp::ToolBinding<Args> binding{
        .name = "t",
        .description = {},
        .annotations = kDefaultAnnotations,
        .parameters = {
            mcp::stringParameter("text", &Args::text,
                                 {.check = {.fails = c.textCheck, .error = "text missing", .logged = true}}),
            mcp::stringParameter("kind", &Args::kind, {.defaultText = "plain"}),
            mcp::anyValueAsTextParameter("raw", &Args::raw, {}),
            mcp::offsetParameter("count", &Args::count, {.defaultNumber = 7})}};
    mcp::ToolEntry entry = mcp::bindTool(std::move(binding), echoHandler(), log.logger());
    Result<mcp::ToolResult> result = entry.handler({}, mcp::CallToolRequest{"t", c.arguments});
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.label << ": " << result.error().text;
      ASSERT_EQ(result->content.size(), 1u);
      EXPECT_EQ(result->content[0].text, c.text) << c.label;
    } else {
      ASSERT_FALSE(result.ok()) << c.label;
      EXPECT_EQ(result.error().text, c.error) << c.label;
    }
    log.logger().flush();
    EXPECT_EQ(log.entries,
              c.logged ? std::vector<std::string>{"Error in " + c.error} : std::vector<std::string>{})
        << c.label;
  }
}

TEST(ToolBindingArguments, UnloggedCheckAndHandlerErrorPassThrough) {
  ErrorLog log;
  mcp::ToolEntry entry = mcp::bindTool<Args>(
      {.name = "t",
       .description = {},
       .annotations = kDefaultAnnotations,
       .parameters = {mcp::stringParameter("text", &Args::text,
                                           {.check = {.fails = When::AbsentOrEmpty, .error = "quiet"}})}},
      [](const Args& args) -> Result<std::string> { return wrapError("handler", makeError(args.text)); },
      log.logger());
  Result<mcp::ToolResult> missing = entry.handler({}, mcp::CallToolRequest{"t", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "quiet");
  Result<mcp::ToolResult> failed = entry.handler({}, mcp::CallToolRequest{"t", {{"text", "cause"}}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "handler: cause");
  log.logger().flush();
  EXPECT_TRUE(log.entries.empty());
}

TEST(TemplateBinding, VariablesArriveAsARecord) {
  struct Vars {
    std::string namespace_, name, version;
  };
  mcp::TemplateEntry entry = mcp::bindTemplate<Vars>(
      {.uriTemplate = "x://{namespace}/{name}/{version}", .name = "X", .description = {}, .mimeType = {}},
      {{"namespace", &Vars::namespace_}, {"name", &Vars::name}, {"version", &Vars::version}},
      [](const Vars& vars, const std::string& uri) -> Result<std::vector<mcp::ResourceTextItem>> {
        return std::vector<mcp::ResourceTextItem>{
            {uri, "", vars.namespace_ + "|" + vars.name + "|" + vars.version}};
      });
  // As the matcher hands them on: each variable's comma-separated values, escapes decoded.
  mcp::ReadResourceRequest request{"x://a/b,c/",
                                   {{"namespace", json::Array{"a"}}, {"name", json::Array{"b", "c"}}}};
  Result<std::vector<mcp::ResourceTextItem>> read = entry.handler({}, request);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].uri, "x://a/b,c/");
  EXPECT_EQ((*read)[0].text, "a|b,c|");
}

}  // namespace
