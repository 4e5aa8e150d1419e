// Tools bound to typed argument records: the schema a binding makes, and how a call's arguments
// become the record (conversions, defaults, checks and their errors).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "log/logger.h"
#include "mcp/catalogue_json.h"
#include "mcp/tool_binding.h"
#include "tests/run_async.h"

namespace {

// The fields cover the parameter kinds bound below: text, text with a default, any value as text,
// and a number. `count` starts at -1, so a binding that never set it would show in the echoed
// result, where the tests expect the default 7.
struct Args {
  std::string text;
  std::string kind;
  std::string raw;
  int32_t count = -1;
};

using When = mcp::ArgumentCheck::When;
using mcp::Era;
// Named rather than written as {} in place: g++ 12 at -O3 then reports its text as uninitialized.
const mcp::ToolAnnotations kDefaultAnnotations{};

// A logger that writes nowhere and keeps the error entries handed to its observer, with the call
// each was made for.
class ErrorLog {
 public:
  // `fd_` has to be open before `logger_` is built on it, which holds because it is declared
  // first.
  ErrorLog() : fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)), logger_(fd_, logging::Level::Info) {
    // The observer captures `this`, so the object has to stay where it was built for as long as
    // the observer is set.
    logger_.setObserver([this](logging::Level, std::string_view message, const calls::Call* call) {
      entries.emplace_back(message);
      calls.push_back(call);
    });
    // Only errors are kept, so an empty `entries` means that no error was logged, whatever else
    // was.
    logger_.setObserverLevel(logging::Level::Error);
  }
  // The observer writes into `entries` and `calls`, which are destroyed after this body, so it is
  // taken off first.
  ~ErrorLog() {
    logger_.setObserver({});
    close(fd_);
  }
  logging::Logger& logger() { return logger_; }
  std::vector<std::string> entries;
  // Grows in step with `entries`: the call at an index belongs to the entry at the same index. The
  // pointers are only compared, never followed.
  std::vector<const calls::Call*> calls;

 private:
  int fd_;
  logging::Logger logger_;
};

std::string toolJson(const mcp::ToolEntry& entry) {
  std::string out;
  mcp::appendToolJson(out, entry.tool);
  return out;
}

// Joins the whole record into one string, so one comparison covers every field. Text "hi", kind
// "fancy", raw "v1" and count 3 give "hi|fancy|v1|3"; an empty field leaves nothing between its
// bars, as in "|plain||7".
mcp::TypedToolHandler<Args> echoHandler() {
  return [](const calls::Call&, const Args& args) -> Async<Result<mcp::ToolResult>> {
    co_return mcp::textResult(args.text + "|" + args.kind + "|" + args.raw + "|" +
                              std::to_string(args.count));
  };
}

// Runs a bound tool's handler to its end for `call`.
Result<mcp::ToolResult> callTool(const mcp::ToolEntry& entry, calls::Call& call, json::Object arguments) {
  // A named local, so that the request stays alive until runAsync has brought the handler to its
  // end.
  const mcp::CallToolRequest request{entry.tool.name, std::move(arguments)};
  // Only the call is filled in; the other two members of the context are null, so a handler bound
  // in these tests must do without them.
  return runAsync(entry.handler(mcp::RequestContext{nullptr, nullptr, &call}, request));
}

// Compares the tool's JSON as text, so the order of members counts. In the first case the
// properties come out sorted (count, kind, raw, zeta), while "required" keeps the declaration
// order (zeta, count) and the enum its own (b, a). The second case shows that an empty description
// and an empty list of required names leave their members out.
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
  // Not const, because each binding is moved out of its case; a case can be bound only once.
  for (Case& c : cases) {
    // The handler is never run here; a binding just needs one to become an entry.
    EXPECT_EQ(toolJson(mcp::bindTool(std::move(c.binding), echoHandler(), log.logger())), c.json) << c.label;
  }
}

// The call's era is left at its default, under which a value of the wrong type counts as absent
// instead of failing the call. -2.9 becomes -2, and 1e12 becomes 2147483647, the largest 32-bit
// value. A check on `text` is the one thing that makes a call fail here.
TEST(ToolBindingArguments, ConversionsDefaultsAndChecks) {
  struct Case {
    const char* label;
    json::Object arguments;
    std::string text;     // the handler's echo of the record, or
    std::string error;    // the call's error text
    bool logged = false;  // whether that error was logged
    // Handed to the `text` parameter's check. Absent fails for a missing or non-string value but
    // lets "" pass; AbsentOrEmpty fails for "" too.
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
    // A new log for each case, so that the entries compared at the end come from this case alone.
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
    calls::Call call("1");
    Result<mcp::ToolResult> result = callTool(entry, call, c.arguments);
    // An empty expected error means the call must succeed. The ASSERT comes first because the
    // result's content may be read only when there is one.
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.label << ": " << result.error().text;
      ASSERT_EQ(result->content.size(), 1u);
      EXPECT_EQ(result->content[0].text, c.text) << c.label;
    } else {
      ASSERT_FALSE(result.ok()) << c.label;
      EXPECT_EQ(result.error().text, c.error) << c.label;
    }
    // Flushed before the entries are compared, so that one still on its way cannot be missed.
    log.logger().flush();
    // The log text is the error with "Error in " before it: "text missing" is logged as "Error in
    // text missing", while the caller gets it without the prefix.
    EXPECT_EQ(log.entries,
              c.logged ? std::vector<std::string>{"Error in " + c.error} : std::vector<std::string>{})
        << c.label;
    // Logged for the call whose arguments failed, so its client can be sent the entry.
    EXPECT_EQ(log.calls,
              c.logged ? std::vector<const calls::Call*>{&call} : std::vector<const calls::Call*>{})
        << c.label;
  }
}

// The 2026-07-28 era checks each argument against the schema the tool lists, before the handler
// runs; the legacy era converts the same arguments as it always has.
TEST(ToolBindingArguments, ModernEraHoldsArgumentsToTheSchema) {
  // Each case runs once per era with the same arguments. A count of 0 passes, since the minimum of
  // 0 is itself allowed, and -1 is refused only in the modern era. The last case has three faults
  // at once, and the error names the missing `text`, the parameter declared first.
  struct Case {
    const char* label;
    json::Object arguments;
    std::string modernError;  // empty: the handler runs, as in the legacy era
    std::string legacyText;
  } cases[] = {
      {"valid", {{"text", "hi"}, {"kind", "a"}, {"count", 0}}, "", "hi|a||0"},
      {"required absent", {{"kind", "a"}}, "argument text is required", "|a||7"},
      {"string wanted", {{"text", 5}}, "argument text must be a string", "|plain||7"},
      {"null is not a string",
       {{"text", "hi"}, {"raw", nullptr}},
       "argument raw must be a string",
       "hi|plain|null|7"},
      {"outside the enum", {{"text", "hi"}, {"kind", "c"}}, "argument kind must be one of: a, b", "hi|c||7"},
      {"number wanted", {{"text", "hi"}, {"count", "abc"}}, "argument count must be a number", "hi|plain||7"},
      {"below the minimum",
       {{"text", "hi"}, {"count", -1}},
       "argument count must be at least 0",
       "hi|plain||-1"},
      {"checked in schema order", {{"kind", "c"}, {"count", -1}}, "argument text is required", "|c||-1"},
  };
  for (const Case& c : cases) {
    for (Era era : {Era::Modern, Era::Legacy}) {
      ErrorLog log;
      int handled = 0;
      // A plain function, not a coroutine: it counts as soon as it is called and then hands on the
      // echo's coroutine. The temporary echo handler may be gone when that coroutine runs, which
      // does no harm because its lambda captures nothing.
      mcp::TypedToolHandler<Args> counting = [&handled](const calls::Call& call, const Args& args) {
        ++handled;
        return echoHandler()(call, args);
      };
      mcp::ToolBinding<Args> binding{
          .name = "t",
          .description = {},
          .annotations = kDefaultAnnotations,
          .parameters = {
              mcp::stringParameter("text", &Args::text, {.required = true}),
              mcp::stringParameter("kind", &Args::kind, {.enumValues = {"a", "b"}, .defaultText = "plain"}),
              mcp::anyValueAsTextParameter("raw", &Args::raw, {}),
              mcp::offsetParameter("count", &Args::count, {.defaultNumber = 7, .minimum = 0})}};
      mcp::ToolEntry entry = mcp::bindTool(std::move(binding), std::move(counting), log.logger());
      calls::Call call("1");
      // The era belongs to the call, not to the binding, which is built the same way for both.
      call.era = era;
      Result<mcp::ToolResult> result = callTool(entry, call, c.arguments);
      // Only a modern call with an expected error is refused. Every other combination must give
      // the legacy text, so an empty `modernError` claims that both eras agree.
      if (era == Era::Modern && !c.modernError.empty()) {
        ASSERT_FALSE(result.ok()) << c.label;
        EXPECT_EQ(result.error().text, c.modernError) << c.label;
        // Zero shows that the arguments were refused before the handler was called, not after it.
        EXPECT_EQ(handled, 0) << c.label;
      } else {
        ASSERT_TRUE(result.ok()) << c.label << ": " << result.error().text;
        ASSERT_EQ(result->content.size(), 1u);
        EXPECT_EQ(result->content[0].text, c.legacyText) << c.label;
      }
    }
  }
}

// Neither failure may reach the log: the check does not ask for it, and a handler's own error is
// returned as it is.
TEST(ToolBindingArguments, UnloggedCheckAndHandlerErrorPassThrough) {
  ErrorLog log;
  // The record type is spelled out because neither the braced binding nor the lambda lets it be
  // deduced.
  mcp::ToolEntry entry = mcp::bindTool<Args>(
      {.name = "t",
       .description = {},
       .annotations = kDefaultAnnotations,
       .parameters = {mcp::stringParameter("text", &Args::text,
                                           {.check = {.fails = When::AbsentOrEmpty, .error = "quiet"}})}},
      [](const calls::Call&, const Args& args) -> Async<Result<mcp::ToolResult>> {
        co_return wrapError("handler", makeError(args.text));
      },
      log.logger());
  calls::Call call;
  // Without `text` the check fails and the handler does not run; had it run, the error would begin
  // with "handler: ".
  Result<mcp::ToolResult> missing = callTool(entry, call, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "quiet");
  Result<mcp::ToolResult> failed = callTool(entry, call, {{"text", "cause"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "handler: cause");
  log.logger().flush();
  EXPECT_TRUE(log.entries.empty());
}

// The handler is handed the call being served, so it sees that call's id, deadline and stop.
TEST(ToolBindingArguments, TheHandlerGetsTheCallOfTheContext) {
  ErrorLog log;
  mcp::ToolEntry entry = mcp::bindTool<Args>(
      {.name = "t", .description = {}, .annotations = kDefaultAnnotations, .parameters = {}},
      [](const calls::Call& call, const Args&) -> Async<Result<mcp::ToolResult>> {
        // A deadline of time_point::max() stands for none, which is what a call built from an id
        // alone has.
        const bool hasDeadline = call.deadline != calls::Clock::time_point::max();
        co_return mcp::textResult(
            call.id + (hasDeadline ? "|deadline" : "|none") +
            (call.stopReason() == calls::StopReason::Cancelled ? "|cancelled" : "|running"));
      },
      log.logger());
  calls::Call plain("1");
  // The id is JSON text, so a string id carries its quotes, and they are expected again in the
  // handler's answer.
  calls::Call stopped("\"b\"", calls::Clock::now() + std::chrono::seconds(5));
  // Stopped before the handler starts: the binding still runs it and leaves it to the handler to
  // look at the stop.
  stopped.stop(calls::StopReason::Cancelled);
  // Pointers, so that the handler gets these very calls. The first pair names its type because the
  // loop deduces the element type from it; the braces after it follow.
  for (auto [call, text] : {std::pair<calls::Call*, std::string>{&plain, "1|none|running"},
                            {&stopped, "\"b\"|deadline|cancelled"}}) {
    Result<mcp::ToolResult> result = callTool(entry, *call, {});
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result->content.at(0).text, text);
  }
}

TEST(TemplateBinding, VariablesArriveAsARecord) {
  struct Vars {
    std::string namespace_, name, version;
  };
  // Each variable name is paired with the member it fills. The names need not match: `namespace`
  // is a keyword, so its member has a trailing underscore.
  mcp::TemplateEntry entry = mcp::bindTemplate<Vars>(
      {.uriTemplate = "x://{namespace}/{name}/{version}", .name = "X", .description = {}, .mimeType = {}},
      {{"namespace", &Vars::namespace_}, {"name", &Vars::name}, {"version", &Vars::version}},
      [](const calls::Call& call, const Vars& vars,
         const std::string& uri) -> Async<Result<std::vector<mcp::ResourceTextItem>>> {
        co_return std::vector<mcp::ResourceTextItem>{
            {uri, "", call.id + "|" + vars.namespace_ + "|" + vars.name + "|" + vars.version}};
      });
  // As the matcher hands them on: each variable's comma-separated values, escapes decoded.
  mcp::ReadResourceRequest request{"x://a/b,c/",
                                   {{"namespace", json::Array{"a"}}, {"name", json::Array{"b", "c"}}}};
  calls::Call call("\"r\"");
  Result<std::vector<mcp::ResourceTextItem>> read =
      runAsync(entry.handler(mcp::RequestContext{nullptr, nullptr, &call}, request));
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].uri, "x://a/b,c/");
  // The values "b" and "c" of `name` are joined with a comma again, and `version`, which the
  // request does not carry, arrives as an empty string after the last bar.
  EXPECT_EQ((*read)[0].text, "\"r\"|a|b,c|");
}

}  // namespace
