/*
 * Implements the protocol's methods as free functions that take a request context and a decoded
 * parameter record and return a result record or an RpcError. The appendJson overloads then turn a
 * result record into JSON text. What the server offers is read through context.server, and the era
 * in the context decides which templates are visible, how failures are reported and which JSON
 * form list items take. The functions that run handlers are coroutines; the others answer at once.
 * Session state is written only by initialize and setLogLevel, and only when the request has a
 * session.
 */
#include "mcp/methods.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/limits.h"
#include "json/writer.h"
#include "mcp/base64.h"
#include "mcp/catalogue_json.h"

namespace mcp {

namespace {

constexpr std::string_view kLevelRequired = "level is required";
constexpr std::string_view kUnknownLevel =
    "unknown log level \"{}\": expected debug, info, notice, warning, error, critical, alert or emergency";
// The tool and resource texts come in pairs: the short one is the cause, and the context text
// wrapped around it names what was asked for.
constexpr std::string_view kToolNotFound = "tool not found";
constexpr std::string_view kToolNotFoundContext = "tool '{}' not found";
constexpr std::string_view kResourceNotFound = "resource not found";
constexpr std::string_view kNoResourceHandlerContext = "handler not found for resource URI '{}'";
constexpr std::string_view kUriRequired = "uri is required";
constexpr std::string_view kPromptNotFound = "prompt '{}' not found";
constexpr std::string_view kUnknownReference = "unknown reference type '{}': expected ref/resource";
constexpr std::string_view kTemplateNotFound = "resource template '{}' not found";
constexpr std::string_view kNoCompletion = "resource template '{}' completes no argument";

// The capabilities member of initialize and server/discover: absent capabilities and false settings
// are left out.
void writeCapabilities(json::Writer& writer, const ServerCapabilities& capabilities) {
  writer.beginObject();
  if (capabilities.completions) writer.key("completions").beginObject().endObject();
  if (capabilities.logging) writer.key("logging").beginObject().endObject();
  // Presence and settings are separate: a capability that is present with every setting false is
  // still written, as an empty object such as "resources":{}.
  if (const auto& resources = capabilities.resources) {
    writer.key("resources").beginObject();
    if (resources->subscribe) writer.key("subscribe").boolean(true);
    if (resources->listChanged) writer.key("listChanged").boolean(true);
    writer.endObject();
  }
  if (const auto& tools = capabilities.tools) {
    writer.key("tools").beginObject();
    if (tools->listChanged) writer.key("listChanged").boolean(true);
    writer.endObject();
  }
  writer.endObject();
}

// The items from the first whose name sorts after the cursor's text; there is no page limit,
// so there is never a next cursor.
template <class Item>
RpcResult<std::vector<Item>> pageByName(const std::string& cursor, std::vector<Item> items) {
  // An empty cursor means the first page and must return before decoding, since it carries no name
  // to continue after.
  if (cursor.empty()) return items;
  Result<std::string> after = decodeBase64(cursor);
  if (!after) return RpcError{code::kInvalidParams, std::move(after).error()};
  // Needs items sorted by name in std::string order. The search is strict, so the item named by
  // the cursor is not repeated: with a, b, d and a cursor for b the page starts at d. A cursor for
  // c, which names no item, starts at d as well.
  auto first = std::upper_bound(items.begin(), items.end(), *after,
                                [](const std::string& name, const Item& item) { return name < item.name; });
  items.erase(items.begin(), first);
  return items;
}

// Appends {"key":[...]} to out. writeItem is called while the array is open, so it has to write
// exactly one JSON value per item.
template <class Item, class WriteItem>
void appendList(std::string& out, std::string_view key, const std::vector<Item>& items, WriteItem writeItem) {
  json::Writer writer(out);
  writer.beginObject().key(key).beginArray();
  for (const Item& item : items) writeItem(writer, item);
  writer.endArray().endObject();
}

}  // namespace

// The parameters are deliberately unnamed: whatever revision the client asks for, the answer
// carries kProtocolVersion, and the client decides whether it can go on.
RpcResult<InitializeResult> initialize(const RequestContext& context, const InitializeParams&) {
  const ProtocolServer& server = *context.server;
  InitializeResult result{std::string(kProtocolVersion),
                          server.capabilities(),
                          {server.name(), server.version()},
                          server.instructions()};
  // A request may come without a session; then the answer is the same and nothing is recorded.
  if (context.session != nullptr) context.session->initialized.store(true);
  return result;
}

RpcResult<DiscoverResult> discover(const RequestContext& context, const DiscoverParams&) {
  const ProtocolServer& server = *context.server;
  // Change notices and resource updates travel on subscriptions/listen, which is not served, so
  // neither is announced; log entries are sent for a request that asks for them in its _meta.
  ServerCapabilities capabilities;
  // Only the presence of the capability is taken over. A default-constructed value replaces the
  // server's own settings, so its subscribe and listChanged flags do not reach the answer.
  if (server.capabilities().tools) capabilities.tools = ToolsCapability{};
  if (server.capabilities().resources) capabilities.resources = ResourcesCapability{};
  capabilities.logging = server.capabilities().logging;
  // Asked of the server directly rather than copied from its capabilities, unlike logging above.
  capabilities.completions = server.completesArguments();
  return DiscoverResult{std::move(capabilities), server.discoverInstructions()};
}

RpcResult<EmptyResult> ping(const RequestContext&, const PingParams&) { return EmptyResult{}; }

RpcResult<ListToolsResult> listTools(const RequestContext& context, const PaginatedParams& params) {
  // The tool list is shared and const, so a page cannot be cut out of it as pageByName does with
  // its own vector. The result keeps the whole list and a start index instead, which also avoids
  // copying the tools.
  ListToolsResult result{context.server->listedTools(), 0, context.era()};
  if (params.cursor.empty()) return result;
  Result<std::string> after = decodeBase64(params.cursor);
  if (!after) return RpcError{code::kInvalidParams, std::move(after).error()};
  // Same strict search as in pageByName, and it likewise needs the list sorted by name. A cursor
  // at or past the last name gives first == size, which is written as an empty array.
  auto first =
      std::upper_bound(result.tools->begin(), result.tools->end(), *after,
                       [](const std::string& name, const ListedTool& tool) { return name < tool.name; });
  result.first = static_cast<size_t>(first - result.tools->begin());
  return result;
}

RpcResult<ListResourcesResult> listResources(const RequestContext& context, const PaginatedParams& params) {
  auto page = pageByName(params.cursor, context.server->resourcesByName());
  // The variant holds either the page or the error, so the error must be ruled out before
  // std::get<0>, which would throw on it.
  if (auto* error = std::get_if<RpcError>(&page)) return std::move(*error);
  return ListResourcesResult{std::get<0>(std::move(page)), context.era()};
}

RpcResult<ListResourceTemplatesResult> listResourceTemplates(const RequestContext& context,
                                                             const PaginatedParams& params) {
  auto page = pageByName(params.cursor, context.server->templatesByName(context.era()));
  if (auto* error = std::get_if<RpcError>(&page)) return std::move(*error);
  return ListResourceTemplatesResult{std::get<0>(std::move(page)), context.era()};
}

// Both parameters are references, and a coroutine stores only the reference: the caller must keep
// context and params alive until the returned Async has finished, not just until this call
// returns.
Async<RpcResult<ToolResult>> callTool(const RequestContext& context, const CallToolParams& params) {
  // Held here: the handler's coroutine state lives in the entry.
  std::shared_ptr<const ToolEntry> entry = context.server->findTool(params.name);
  if (!entry) {
    // An unknown tool is a protocol error in both eras; only a failure of a handler that did run
    // is turned into a tool result.
    co_return RpcError{code::kInvalidParams, wrapError(fmt::format(kToolNotFoundContext, params.name),
                                                       makeError(std::string(kToolNotFound)))};
  }
  const CallToolRequest request{params.name, params.arguments};
  Result<ToolResult> result = co_await entry->handler(context, request);
  // The modern client receives the failure as an ordinary result whose text is the error message.
  // Since the return value is then no longer an RpcError, the failure is also noted on
  // context.call.
  if (!result && context.era() == Era::Modern) {
    ToolResult failed = textResult(result.error().message());
    failed.isError = true;
    context.call->failed = true;
    co_return failed;
  }
  if (!result) co_return RpcError{code::kInternalError, std::move(result).error()};
  co_return std::move(result).value();
}

namespace {

// The 2026-07-28 revision's answer for a URI that names nothing: -32602 with the URI as data.
RpcError missingResource(std::string_view uri, Error cause) {
  // The error's data is passed on as finished JSON text, so the URI goes through the writer, which
  // quotes and escapes it.
  std::string data;
  json::Writer(data).beginObject().key("uri").string(uri).endObject();
  return RpcError{code::kInvalidParams, std::move(cause), std::move(data)};
}

}  // namespace

Async<RpcResult<ReadResourceResult>> readResource(const RequestContext& context,
                                                  const ReadResourceParams& params) {
  // Built before the lookup because matchTemplate is given request.arguments, and the handler
  // later receives this same record.
  ReadResourceRequest request{params.uri, params.arguments};
  ResourceHandler handler;
  // A fixed resource wins over a template that would match the same URI. The handler is moved into
  // a local because the entry found here goes out of scope with the if statement, before the
  // handler is awaited.
  if (std::optional<FixedResourceEntry> fixed = context.server->findResource(params.uri)) {
    handler = std::move(fixed->handler);
  } else if (std::optional<TemplateEntry> matched =
                 context.server->matchTemplate(params.uri, request.arguments, context.era())) {
    handler = std::move(matched->handler);
  } else {
    Error cause = wrapError(fmt::format(kNoResourceHandlerContext, params.uri),
                            makeError(std::string(kResourceNotFound)));
    // The eras differ in more than the code: legacy clients get kResourceNotFound without data,
    // modern ones invalid params with the URI attached.
    if (context.era() == Era::Legacy) co_return RpcError{code::kResourceNotFound, std::move(cause)};
    co_return missingResource(params.uri, std::move(cause));
  }
  Result<std::vector<ResourceTextItem>> contents = co_await handler(context, request);
  // The legacy era answers every failed read alike.
  if (!contents && context.era() == Era::Modern && isMissing(contents.error())) {
    co_return missingResource(params.uri, std::move(contents).error());
  }
  if (!contents) co_return RpcError{code::kInternalError, std::move(contents).error()};
  co_return ReadResourceResult{std::move(contents).value()};
}

Async<RpcResult<CompleteResult>> complete(const RequestContext& context, const CompleteParams& params) {
  auto invalid = [](std::string text) { return RpcError{code::kInvalidParams, makeError(std::move(text))}; };
  const CompleteReference& ref = params.ref;
  // Prompt references are answered as not found without a lookup, whatever name they carry; a type
  // that is neither of the two known ones gets a different message.
  if (ref.type == "ref/prompt") co_return invalid(fmt::format(kPromptNotFound, ref.name));
  if (ref.type != "ref/resource") co_return invalid(fmt::format(kUnknownReference, ref.type));
  std::optional<TemplateEntry> entry = context.server->findTemplate(ref.uri, context.era());
  if (!entry) co_return invalid(fmt::format(kTemplateNotFound, ref.uri));
  // A template may exist without a completion callback. It is tested here because the callback is
  // invoked unconditionally below.
  if (!entry->completion) co_return invalid(fmt::format(kNoCompletion, ref.uri));
  const CompletionRequest request{params.argument.name, params.context.arguments};
  RpcResult<std::vector<std::string>> candidates = co_await entry->completion(context, request);
  // The callback reports failures as RpcError itself, so its code is passed on unchanged instead
  // of being replaced by an internal error.
  if (auto* error = std::get_if<RpcError>(&candidates)) co_return std::move(*error);
  CompleteResult result;
  for (std::string& value : std::get<0>(candidates)) {
    // The callback is not told what has been typed so far, so filtering happens here: a
    // case-sensitive prefix match, with an empty value accepting every candidate.
    if (!value.starts_with(params.argument.value)) continue;
    // total counts each match, while values stops growing at the limit. The loop must therefore
    // run to the end: with a limit of 2 and three matches, total is 3, values holds 2 and hasMore
    // becomes true.
    if (++result.total <= limits::kMaxCompletionValues) result.values.push_back(std::move(value));
  }
  result.hasMore = result.total > result.values.size();
  co_return result;
}

RpcResult<EmptyResult> subscribeResource(const RequestContext&, const SubscribeParams& params) {
  // Only an empty URI is refused; whether a resource with that URI exists is not checked.
  if (params.uri.empty()) return RpcError{code::kInvalidParams, makeError(std::string(kUriRequired))};
  return EmptyResult{};
}

// Nothing is ever sent for a subscription, so ending one checks the same and does the same.
RpcResult<EmptyResult> unsubscribeResource(const RequestContext& context, const SubscribeParams& params) {
  return subscribeResource(context, params);
}

RpcResult<EmptyResult> setLogLevel(const RequestContext& context, const SetLevelParams& params) {
  if (params.level.empty()) return RpcError{code::kInvalidParams, makeError(std::string(kLevelRequired))};
  // The match is exact and case-sensitive. The position found is the severity number itself, so
  // the order of kLogLevelNames has to agree with clientSeverity: "warning" is at index 3, the
  // number a Warning entry gets.
  auto known = std::find(kLogLevelNames.begin(), kLogLevelNames.end(), params.level);
  if (known == kLogLevelNames.end()) {
    return RpcError{code::kInvalidParams, makeError(fmt::format(kUnknownLevel, params.level))};
  }
  // Without a session the level is still validated, but there is nowhere to keep it and the call
  // succeeds without effect.
  if (context.session != nullptr)
    context.session->setLogLevel(static_cast<int>(known - kLogLevelNames.begin()));
  return EmptyResult{};
}

void appendJson(std::string& out, const InitializeResult& result) {
  json::Writer writer(out);
  writer.beginObject().key("protocolVersion").string(result.protocolVersion).key("capabilities");
  writeCapabilities(writer, result.capabilities);
  writer.key("serverInfo")
      .beginObject()
      .key("name")
      .string(result.serverInfo.name)
      .key("version")
      .string(result.serverInfo.version)
      .endObject();
  // Empty instructions leave the member out instead of sending an empty string.
  if (!result.instructions.empty()) writer.key("instructions").string(result.instructions);
  writer.endObject();
}

void appendJson(std::string& out, const DiscoverResult& result) {
  json::Writer writer(out);
  writer.beginObject().key("supportedVersions").beginArray();
  // The versions come from the constant list, not from the result record, so the answer is the
  // same for each request.
  for (std::string_view version : kSupportedVersions) writer.string(version);
  writer.endArray().key("capabilities");
  writeCapabilities(writer, result.capabilities);
  if (!result.instructions.empty()) writer.key("instructions").string(result.instructions);
  writer.endObject();
}

void appendJson(std::string& out, const EmptyResult&) { json::Writer(out).beginObject().endObject(); }

void appendJson(std::string& out, const ListToolsResult& result) {
  json::Writer writer(out);
  writer.beginObject().key("tools").beginArray();
  // Starts at the index listTools computed. Each tool carries its JSON ready-made in both forms,
  // so it is inserted raw and must already be valid JSON.
  for (size_t i = result.first; i < result.tools->size(); ++i) {
    const ListedTool& tool = (*result.tools)[i];
    writer.raw(result.era == Era::Modern ? tool.modernJson : tool.json);
  }
  writer.endArray().endObject();
}

void appendJson(std::string& out, const ToolResult& result) { appendToolResultJson(out, result); }

void appendJson(std::string& out, const ListResourcesResult& result) {
  // The era is captured by reference from the result, which is fine because appendList calls the
  // lambda before it returns.
  appendList(out, "resources", result.resources, [&](json::Writer& writer, const Resource& resource) {
    writeResource(writer, resource, result.era);
  });
}

void appendJson(std::string& out, const ListResourceTemplatesResult& result) {
  appendList(out, "resourceTemplates", result.resourceTemplates,
             [&](json::Writer& writer, const ResourceTemplate& resourceTemplate) {
               writeTemplate(writer, resourceTemplate, result.era);
             });
}

void appendJson(std::string& out, const ReadResourceResult& result) {
  appendResourceContentsJson(out, result.contents);
}

void appendJson(std::string& out, const CompleteResult& result) {
  json::Writer writer(out);
  writer.beginObject().key("completion").beginObject().key("values").beginArray();
  for (const std::string& value : result.values) writer.string(value);
  writer.endArray()
      .key("total")
      .number(static_cast<double>(result.total))
      .key("hasMore")
      .boolean(result.hasMore)
      .endObject()
      .endObject();
}

}  // namespace mcp
