// The methods the server serves, each with its parameter record, result record and wire form.
#pragma once

#include <string>
#include <vector>

#include "json/decode.h"
#include "mcp/catalogue.h"
#include "mcp/revision.h"
#include "mcp/rpc_error.h"
#include "mcp/server.h"

namespace mcp {

// ---- Parameter records (read but, except where used, without influence on the answer)

struct RequestMeta {
  json::Raw progressToken;  // any JSON value; unused
};

// Used in both directions: as the client's clientInfo in the initialize parameters and as the
// server's serverInfo in the result.
struct Implementation {
  std::string name;
  std::string version;
};

struct RootsCapability {
  bool listChanged = false;
};

// What the client says it can do. The initialize method does not look at it, so no answer there
// depends on these members.
struct ClientCapabilities {
  json::Object experimental;
  RootsCapability roots;
  json::Object sampling;
};

// Decoded, but not consulted by initialize: the revision requested here does not change the one
// answered.
struct InitializeParams {
  std::string protocolVersion;
  ClientCapabilities capabilities;
  Implementation clientInfo;
};

struct PingParams {
  RequestMeta meta;
};

struct DiscoverParams {
  RequestMeta meta;
};

struct PaginatedParams {
  // Base64 of the last name already seen; the list continues with the first name that sorts after
  // it. "Yg==" decodes to "b", so the page starts behind b. Empty means from the start, and
  // undecodable text is an invalid params error.
  std::string cursor;
};

// The name selects the tool; the arguments are handed to its handler without being checked by
// callTool.
struct CallToolParams {
  std::string name;
  json::Object arguments;
  RequestMeta meta;
};

// The arguments start out as the client sent them and are offered to the template match before the
// handler sees them.
struct ReadResourceParams {
  std::string uri;
  json::Object arguments;
};

// The type decides which of the other two members counts: complete looks up a template by uri, and
// uses name only in the error text for a prompt.
struct CompleteReference {
  std::string type;  // "ref/resource" or "ref/prompt"
  std::string uri;   // a resource template's
  std::string name;  // a prompt's
};

// The name goes to the template's completion callback. The value is the text typed so far and is
// used afterwards, as a prefix that candidates must start with.
struct CompleteArgument {
  std::string name;
  std::string value;
};

// Argument values that accompany the one being completed, passed to the callback so that its
// candidates can depend on them.
struct CompleteContext {
  json::Object arguments;
};

struct CompleteParams {
  CompleteReference ref;
  CompleteArgument argument;
  CompleteContext context;
};

// resources/subscribe and resources/unsubscribe take the same parameters.
struct SubscribeParams {
  // Must not be empty; an absent member that decodes to the default empty string is refused in the
  // same way.
  std::string uri;
};

struct SetLevelParams {
  // One of the names in kLogLevelNames, spelled exactly; empty and unknown names are refused with
  // different messages.
  std::string level;
};

// ---- Result records

struct InitializeResult {
  // Filled by initialize from kProtocolVersion, not from the client's request.
  std::string protocolVersion;
  ServerCapabilities capabilities;
  Implementation serverInfo;
  std::string instructions;
};

// For methods whose success carries no information; written as {}.
struct EmptyResult {};

// Results in the modern era only.
struct DiscoverResult {
  ServerCapabilities capabilities;  // as served in the 2026-07-28 revision
  std::string instructions;
};

// The lists are written as their era lists them.
struct ListToolsResult {
  // Must not be null, since writing the result dereferences it. Shared ownership keeps the list
  // alive until then, even if the server lets go of its own reference.
  std::shared_ptr<const std::vector<ListedTool>> tools;  // written from `first` on
  // Between 0 and the size of the list; equal to the size when nothing follows the cursor.
  size_t first = 0;
  Era era = Era::Legacy;
};

// Owns its page, already cut at the cursor, so unlike the tool list it is written from the first
// element. The era is kept because writing happens later, without the request context.
struct ListResourcesResult {
  std::vector<Resource> resources;
  Era era = Era::Legacy;
};

// The era matters twice for templates: it was used to choose which ones are listed, and it is used
// again to choose how each is written.
struct ListResourceTemplatesResult {
  std::vector<ResourceTemplate> resourceTemplates;
  Era era = Era::Legacy;
};

struct ReadResourceResult {
  std::vector<ResourceTextItem> contents;
};

struct CompleteResult {
  std::vector<std::string> values;  // at most limits::kMaxCompletionValues
  // Number of candidates that matched the prefix, including those left out of values.
  size_t total = 0;
  // True exactly when the limit cut off some matches, that is when total exceeds the size of
  // values.
  bool hasMore = false;
};

// ---- Methods

RpcResult<InitializeResult> initialize(const RequestContext& context, const InitializeParams& params);
// The 2026-07-28 revision's server/discover; the dispatcher adds resultType, cache hints and _meta.
RpcResult<DiscoverResult> discover(const RequestContext& context, const DiscoverParams& params);
// Succeeds without touching the server or the session, so it can be answered before initialize.
RpcResult<EmptyResult> ping(const RequestContext& context, const PingParams& params);
// Fails only on a cursor that is not valid base64. A cursor past the last tool gives an empty
// list, not an error.
RpcResult<ListToolsResult> listTools(const RequestContext& context, const PaginatedParams& params);
// A handler error is a JSON-RPC error in the legacy era and a result with isError in the modern one,
// so the model sees it.
Async<RpcResult<ToolResult>> callTool(const RequestContext& context, const CallToolParams& params);
// Pages by name like listTools, but the result holds its own vector of the remaining items.
RpcResult<ListResourcesResult> listResources(const RequestContext& context, const PaginatedParams& params);
// Lists only the templates the server returns for the request's era, so the same cursor can give
// different pages in the two eras.
RpcResult<ListResourceTemplatesResult> listResourceTemplates(const RequestContext& context,
                                                             const PaginatedParams& params);
// Tries a fixed resource first, then the templates. A missing resource is reported by different
// codes in the two eras. As with the other coroutines here, context and params must outlive the
// returned Async.
Async<RpcResult<ReadResourceResult>> readResource(const RequestContext& context,
                                                  const ReadResourceParams& params);
// The 2026-07-28 revision's completion/complete of a resource template's argument.
Async<RpcResult<CompleteResult>> complete(const RequestContext& context, const CompleteParams& params);
// The resources never change, so a subscription is accepted and never sends an update.
RpcResult<EmptyResult> subscribeResource(const RequestContext& context, const SubscribeParams& params);
// Forwards to subscribeResource, so it also succeeds for a URI that was never subscribed to.
RpcResult<EmptyResult> unsubscribeResource(const RequestContext& context, const SubscribeParams& params);
// From then on the session sends its log entries at that level or more severe as notifications/message.
RpcResult<EmptyResult> setLogLevel(const RequestContext& context, const SetLevelParams& params);

// ---- Wire forms of the results

void appendJson(std::string& out, const InitializeResult& result);
// The overloads are chosen by result type and append one complete JSON object to out without
// clearing it, so a caller can write an envelope around it.
void appendJson(std::string& out, const EmptyResult& result);
void appendJson(std::string& out, const DiscoverResult& result);
// Writes the tools from first on, using the JSON text stored for the result's era.
void appendJson(std::string& out, const ListToolsResult& result);
// Also writes modern handler failures, because callTool returns those as a ToolResult with isError
// set.
void appendJson(std::string& out, const ToolResult& result);
void appendJson(std::string& out, const ListResourcesResult& result);
void appendJson(std::string& out, const ListResourceTemplatesResult& result);
void appendJson(std::string& out, const ReadResourceResult& result);
// Nests everything under a "completion" member: the values, the uncapped total and hasMore.
void appendJson(std::string& out, const CompleteResult& result);

}  // namespace mcp

// ---- Field bindings of the parameter records

template <>
struct json::Fields<mcp::RequestMeta> {
  // Each specialization pairs JSON member names with pointers to the record's fields. A field
  // added to a record has no JSON member until it is listed here as well. A specialization has to
  // be declared before the first use that would instantiate the template for that record.
  static constexpr std::string_view name = "Meta";
  static constexpr auto list =
      std::make_tuple(json::field("progressToken", &mcp::RequestMeta::progressToken));
};

template <>
struct json::Fields<mcp::Implementation> {
  static constexpr std::string_view name = "Implementation";
  static constexpr auto list = std::make_tuple(json::field("name", &mcp::Implementation::name),
                                               json::field("version", &mcp::Implementation::version));
};

template <>
struct json::Fields<mcp::RootsCapability> {
  static constexpr std::string_view name = "RootsCapability";
  static constexpr auto list =
      std::make_tuple(json::field("listChanged", &mcp::RootsCapability::listChanged));
};

template <>
struct json::Fields<mcp::ClientCapabilities> {
  // The roots field is itself a bound record, so its members come from the RootsCapability binding
  // above, while the two json::Object fields have no binding of their own here.
  static constexpr std::string_view name = "ClientCapabilities";
  static constexpr auto list =
      std::make_tuple(json::field("experimental", &mcp::ClientCapabilities::experimental),
                      json::field("roots", &mcp::ClientCapabilities::roots),
                      json::field("sampling", &mcp::ClientCapabilities::sampling));
};

template <>
struct json::Fields<mcp::InitializeParams> {
  // capabilities and clientInfo nest in the same way, through the bindings of their own record
  // types.
  static constexpr std::string_view name = "InitializeParams";
  static constexpr auto list =
      std::make_tuple(json::field("protocolVersion", &mcp::InitializeParams::protocolVersion),
                      json::field("capabilities", &mcp::InitializeParams::capabilities),
                      json::field("clientInfo", &mcp::InitializeParams::clientInfo));
};

template <>
struct json::Fields<mcp::PingParams> {
  static constexpr std::string_view name = "PingParams";
  // The JSON member has a leading underscore and the field does not; the string here is what must
  // match the wire.
  static constexpr auto list = std::make_tuple(json::field("_meta", &mcp::PingParams::meta));
};

template <>
struct json::Fields<mcp::DiscoverParams> {
  // This name is not the C++ type's name. The same holds for the complete and set-level parameters
  // below, so do not derive one from the other.
  static constexpr std::string_view name = "DiscoverRequestParams";
  static constexpr auto list = std::make_tuple(json::field("_meta", &mcp::DiscoverParams::meta));
};

template <>
struct json::Fields<mcp::PaginatedParams> {
  static constexpr std::string_view name = "PaginatedParams";
  static constexpr auto list = std::make_tuple(json::field("cursor", &mcp::PaginatedParams::cursor));
};

template <>
struct json::Fields<mcp::CallToolParams> {
  static constexpr std::string_view name = "CallToolParams";
  // The string is the wire name and the pointer the destination, so a field can be renamed in C++
  // without changing the protocol as long as the string stays.
  static constexpr auto list = std::make_tuple(json::field("name", &mcp::CallToolParams::name),
                                               json::field("arguments", &mcp::CallToolParams::arguments),
                                               json::field("_meta", &mcp::CallToolParams::meta));
};

template <>
struct json::Fields<mcp::ReadResourceParams> {
  static constexpr std::string_view name = "ReadResourceParams";
  static constexpr auto list = std::make_tuple(json::field("uri", &mcp::ReadResourceParams::uri),
                                               json::field("arguments", &mcp::ReadResourceParams::arguments));
};

template <>
struct json::Fields<mcp::CompleteReference> {
  static constexpr std::string_view name = "CompleteReference";
  // All three members are bound whatever the type is; which of them is needed is decided in
  // complete, not while decoding.
  static constexpr auto list = std::make_tuple(json::field("type", &mcp::CompleteReference::type),
                                               json::field("uri", &mcp::CompleteReference::uri),
                                               json::field("name", &mcp::CompleteReference::name));
};

template <>
struct json::Fields<mcp::CompleteArgument> {
  static constexpr std::string_view name = "CompleteArgument";
  static constexpr auto list = std::make_tuple(json::field("name", &mcp::CompleteArgument::name),
                                               json::field("value", &mcp::CompleteArgument::value));
};

template <>
struct json::Fields<mcp::CompleteContext> {
  static constexpr std::string_view name = "CompleteContext";
  static constexpr auto list = std::make_tuple(json::field("arguments", &mcp::CompleteContext::arguments));
};

template <>
struct json::Fields<mcp::CompleteParams> {
  static constexpr std::string_view name = "CompleteRequestParams";
  // ref, argument and context are each records with bindings above, so one request fills three
  // nested levels from here.
  static constexpr auto list = std::make_tuple(json::field("ref", &mcp::CompleteParams::ref),
                                               json::field("argument", &mcp::CompleteParams::argument),
                                               json::field("context", &mcp::CompleteParams::context));
};

template <>
struct json::Fields<mcp::SubscribeParams> {
  static constexpr std::string_view name = "SubscribeParams";
  // Serves both subscribe and unsubscribe, so a change here affects the two methods alike.
  static constexpr auto list = std::make_tuple(json::field("uri", &mcp::SubscribeParams::uri));
};

template <>
struct json::Fields<mcp::SetLevelParams> {
  static constexpr std::string_view name = "SetLevelRequestParams";
  // Bound as plain text; the check against the known level names is left to setLogLevel, which can
  // then quote the unknown name in its error.
  static constexpr auto list = std::make_tuple(json::field("level", &mcp::SetLevelParams::level));
};
