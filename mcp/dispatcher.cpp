#include "mcp/dispatcher.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "common/call_limits.h"
#include "common/limits.h"
#include "json/decode.h"
#include "json/writer.h"
#include "log/logger.h"
#include "mcp/base64.h"
#include "mcp/log_notice.h"
#include "mcp/methods.h"
#include "mcp/revision.h"
#include "mcp/rpc_error.h"
#include "mcp/server.h"

namespace mcp {

namespace {

constexpr std::string_view kJsonRpcVersion = "2.0";
constexpr std::string_view kParseErrorText = "Parse error";
constexpr std::string_view kEnvelopeErrorText = "Failed to parse message";
constexpr std::string_view kVersionErrorText = "Invalid JSON-RPC version";
constexpr std::string_view kNotificationErrorText = "Failed to parse notification";
constexpr std::string_view kNotSupported = "not supported";
constexpr std::string_view kMethodNotFoundText = "Method {} not found";
constexpr std::string_view kUnparsableRequest = "unparsable {} request: {}";
constexpr std::string_view kHeaderMissingText = "Header mismatch: {} header is missing";
constexpr std::string_view kHeaderMismatchText =
    "Header mismatch: {} header value '{}' does not match body value '{}'";
constexpr std::string_view kHeaderBase64Text = "Header mismatch: {} header value is not valid base64: {}";
// Marks a header value sent in base64 because it is not plain ASCII: =?base64?…?=
constexpr std::string_view kBase64Prefix = "=?base64?";
constexpr std::string_view kBase64Suffix = "?=";

struct Envelope {
  std::string jsonrpc;
  std::string method;
  json::Raw id;  // echoed as it was sent, without decoding it into a value
  json::Raw result;
};

struct Notification {
  std::string jsonrpc;
  std::string method;
  json::Object params;
};

// The whole request read again for its "params", so decoding faults name the request's path.
template <class Params>
struct Request {
  Params params;
};

}  // namespace
}  // namespace mcp

template <>
struct json::Fields<mcp::Envelope> {
  static constexpr std::string_view name = "JSONRPCMessage";
  static constexpr auto list = std::make_tuple(
      json::field("jsonrpc", &mcp::Envelope::jsonrpc), json::field("method", &mcp::Envelope::method),
      json::field("id", &mcp::Envelope::id), json::field("result", &mcp::Envelope::result));
};

template <>
struct json::Fields<mcp::Notification> {
  static constexpr std::string_view name = "JSONRPCNotification";
  static constexpr auto list = std::make_tuple(json::field("jsonrpc", &mcp::Notification::jsonrpc),
                                               json::field("method", &mcp::Notification::method),
                                               json::field("params", &mcp::Notification::params));
};

template <class Params>
struct json::Fields<mcp::Request<Params>> {
  static constexpr std::string_view name = "Request";
  static constexpr auto list = std::make_tuple(json::field("params", &mcp::Request<Params>::params));
};

namespace mcp {

namespace {

thread_local bool modernRequestOnThread = false;

// Marks the thread as serving a modern request while it lives.
class ModernScope {
 public:
  explicit ModernScope(bool modern) : previous_(modernRequestOnThread) { modernRequestOnThread = modern; }
  ~ModernScope() { modernRequestOnThread = previous_; }
  ModernScope(const ModernScope&) = delete;
  ModernScope& operator=(const ModernScope&) = delete;

 private:
  bool previous_;
};

enum class Capability { None, Tools, Resources, Prompts, Logging };

// A bound method: reads its parameters from the message and yields the result's JSON or an error.
using Method = std::function<RpcResult<std::string>(const RequestContext&, simdjson::dom::element message,
                                                    std::string_view methodName)>;

template <class Params, class Value>
Method bindMethod(RpcResult<Value> (*method)(const RequestContext&, const Params&)) {
  return [method](const RequestContext& context, simdjson::dom::element message,
                  std::string_view methodName) -> RpcResult<std::string> {
    Result<Request<Params>> request = json::decodeElement<Request<Params>>(message);
    if (!request) {
      return RpcError{code::kInvalidRequest,
                      makeError(fmt::format(kUnparsableRequest, methodName, request.error().message()))};
    }
    RpcResult<Value> outcome = method(context, request->params);
    if (auto* error = std::get_if<RpcError>(&outcome)) return std::move(*error);
    std::string json;
    appendJson(json, std::get<Value>(outcome));
    return json;
  };
}

enum class Eras { Both, LegacyOnly, ModernOnly };

// The freshness hint a modern result carries: none, or kCatalogueFreshness or kRegistryReadFreshness,
// each "public" since every caller gets the same answer from the public registry.
enum class Freshness { None, Catalogue, RegistryRead };

struct Route {
  Capability capability = Capability::None;
  Method method;             // empty for methods of a capability this server never offers
  bool longRunning = false;  // may wait on the registry: the session runs it on a worker
  Eras eras = Eras::Both;    // ping, logging/setLevel and subscriptions are gone in 2026-07-28
  Freshness freshness = Freshness::None;
};

const std::map<std::string, Route, std::less<>>& routes() {
  using enum Capability;
  static const std::map<std::string, Route, std::less<>> table{
      {"initialize", {.method = bindMethod(&initialize), .eras = Eras::LegacyOnly}},
      {"ping", {.method = bindMethod(&ping), .eras = Eras::LegacyOnly}},
      {"server/discover",
       {.method = bindMethod(&discover), .eras = Eras::ModernOnly, .freshness = Freshness::Catalogue}},
      {"tools/list",
       {.capability = Tools, .method = bindMethod(&listTools), .freshness = Freshness::Catalogue}},
      {"tools/call", {.capability = Tools, .method = bindMethod(&callTool), .longRunning = true}},
      {"resources/list",
       {.capability = Resources, .method = bindMethod(&listResources), .freshness = Freshness::Catalogue}},
      {"resources/templates/list",
       {.capability = Resources,
        .method = bindMethod(&listResourceTemplates),
        .freshness = Freshness::Catalogue}},
      {"resources/read",
       {.capability = Resources,
        .method = bindMethod(&readResource),
        .longRunning = true,
        .freshness = Freshness::RegistryRead}},
      {"resources/subscribe",
       {.capability = Resources, .method = bindMethod(&subscribeResource), .eras = Eras::LegacyOnly}},
      {"resources/unsubscribe",
       {.capability = Resources, .method = bindMethod(&unsubscribeResource), .eras = Eras::LegacyOnly}},
      {"logging/setLevel",
       {.capability = Logging, .method = bindMethod(&setLogLevel), .eras = Eras::LegacyOnly}},
      {"prompts/list", {.capability = Prompts, .method = {}}},
      {"prompts/get", {.capability = Prompts, .method = {}}},
  };
  return table;
}

bool servedIn(Eras eras, Era era) {
  return eras == Eras::Both || (eras == Eras::LegacyOnly) == (era == Era::Legacy);
}

// A modern result: the method's members between resultType and the cache hints and _meta, which
// name the server so that a client needs no handshake to know it.
std::string modernResult(std::string_view result, const ProtocolServer& server, Freshness freshness) {
  std::string out;
  out.reserve(result.size() + 128);
  json::Writer writer(out);
  writer.beginObject().key("resultType").string("complete").members(result);
  if (freshness != Freshness::None) {
    auto ttl =
        freshness == Freshness::Catalogue ? limits::kCatalogueFreshness : limits::kRegistryReadFreshness;
    writer.key("ttlMs").number(static_cast<double>(ttl.count())).key("cacheScope").string("public");
  }
  writer.key("_meta")
      .beginObject()
      .key(kServerInfoKey)
      .beginObject()
      .key("name")
      .string(server.name())
      .key("version")
      .string(server.version())
      .endObject()
      .endObject()
      .endObject();
  return out;
}

// The area's name when the server lacks the capability, nothing when it has it.
std::optional<std::string_view> missingCapability(const ServerCapabilities& capabilities, Capability needed) {
  switch (needed) {
    case Capability::None:
      return std::nullopt;
    case Capability::Tools:
      return capabilities.tools ? std::nullopt : std::optional<std::string_view>("tools");
    case Capability::Resources:
      return capabilities.resources ? std::nullopt : std::optional<std::string_view>("resources");
    case Capability::Prompts:
      return capabilities.prompts ? std::nullopt : std::optional<std::string_view>("prompts");
    case Capability::Logging:
      return capabilities.logging ? std::nullopt : std::optional<std::string_view>("logging");
  }
  return std::nullopt;
}

RpcResult<std::string> route(const RequestContext& context, simdjson::dom::element message,
                             const std::string& methodName) {
  auto it = routes().find(methodName);
  if (it == routes().end() || !servedIn(it->second.eras, context.era)) {
    return RpcError{code::kMethodNotFound, makeError(fmt::format(kMethodNotFoundText, methodName))};
  }
  const Route& target = it->second;
  if (auto area = missingCapability(context.server->capabilities(), target.capability)) {
    // "tools not supported": the area and its cause joined by a space, not the usual ": ".
    Error cause = makeError(std::string(kNotSupported));
    std::string text = fmt::format("{} {}", *area, cause.text);
    return RpcError{code::kMethodNotFound,
                    Error{std::move(text), std::make_shared<const Error>(std::move(cause))}};
  }
  if (!target.method) {
    return RpcError{code::kMethodNotFound, makeError(fmt::format(kMethodNotFoundText, methodName))};
  }
  RpcResult<std::string> outcome = target.method(context, message, methodName);
  if (context.era == Era::Legacy || std::holds_alternative<RpcError>(outcome)) return outcome;
  return modernResult(std::get<std::string>(outcome), *context.server, target.freshness);
}

// The body member that Mcp-Name mirrors, for the methods that have one.
std::optional<std::string_view> nameMember(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return std::nullopt;
}

std::optional<RpcError> compareHeader(std::string_view header, const std::optional<std::string>& sent,
                                      std::string_view body, bool mayBeBase64) {
  auto mismatch = [](std::string text) {
    return RpcError{code::kHeaderMismatch, makeError(std::move(text))};
  };
  if (!sent) return mismatch(fmt::format(kHeaderMissingText, header));
  std::string value = *sent;
  if (mayBeBase64 && value.size() >= kBase64Prefix.size() + kBase64Suffix.size() &&
      value.starts_with(kBase64Prefix) && value.ends_with(kBase64Suffix)) {
    std::string_view encoded(value);
    encoded.remove_prefix(kBase64Prefix.size());
    encoded.remove_suffix(kBase64Suffix.size());
    Result<std::string> decoded = decodeBase64(encoded);
    if (!decoded) return mismatch(fmt::format(kHeaderBase64Text, header, decoded.error().message()));
    value = std::move(decoded).value();
  }
  if (value != body) return mismatch(fmt::format(kHeaderMismatchText, header, *sent, body));
  return std::nullopt;
}

// A modern request, or one whose MCP-Protocol-Version names the modern revision, must carry in its
// headers exactly what its body says; a legacy request's headers are not compared.
std::optional<RpcError> checkHeaders(const MirroredHeaders& headers, const RequestEra& era,
                                     simdjson::dom::element message, std::string_view method) {
  if (era.era == Era::Legacy && headers.protocolVersion != kModernRevision) return std::nullopt;
  if (auto error = compareHeader("MCP-Protocol-Version", headers.protocolVersion, era.revision, false)) {
    return error;
  }
  if (auto error = compareHeader("Mcp-Method", headers.method, method, false)) return error;
  if (std::optional<std::string_view> member = nameMember(method)) {
    std::string_view body;  // not a string: compared as empty
    if (message["params"][*member].get(body) != simdjson::SUCCESS) body = {};
    if (auto error = compareHeader("Mcp-Name", headers.name, body, true)) return error;
  }
  return std::nullopt;
}

Refusal refusalOf(int errorCode) {
  switch (errorCode) {
    case code::kParseError:
    case code::kInvalidRequest:
      return Refusal::Unreadable;
    case code::kMethodNotFound:
      return Refusal::UnknownMethod;
    case code::kUnsupportedProtocolVersion:
      return Refusal::UnsupportedVersion;
    case code::kHeaderMismatch:
      return Refusal::HeaderMismatch;
    default:
      return Refusal::None;
  }
}

// notifications/cancelled: stops the named request if it is still in flight.
void cancelRequest(const RequestContext& context, const json::Object& params) {
  auto requestId = params.find("requestId");
  if (requestId == params.end() || context.session == nullptr) return;
  context.session->inFlight.cancel(json::toJson(requestId->second));
}

using NotificationHandler = void (*)(const RequestContext&, const json::Object& params);

// Every other notification is accepted silently.
const std::map<std::string, NotificationHandler, std::less<>>& notificationHandlers() {
  static const std::map<std::string, NotificationHandler, std::less<>> table{
      {"notifications/cancelled", &cancelRequest},
  };
  return table;
}

void writeId(json::Writer& writer, const json::Raw& id) {
  if (id.present) {
    writer.element(id.element);
  } else {
    writer.null();
  }
}

void writeId(json::Writer& writer, const json::Value& id) { writer.value(id); }

std::string resultReply(const json::Raw& id, std::string_view result) {
  std::string out;
  out.reserve(result.size() + 64);
  json::Writer writer(out);
  writer.beginObject().key("jsonrpc").string(kJsonRpcVersion).key("id");
  writeId(writer, id);
  writer.key("result").raw(result).endObject();
  return out;
}

template <class Id>
std::string errorReplyTo(const Id& id, int code, std::string_view message, std::string_view data = {}) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject().key("jsonrpc").string(kJsonRpcVersion).key("id");
  writeId(writer, id);
  writer.key("error").beginObject().key("code").number(code).key("message").string(message);
  if (!data.empty()) writer.key("data").raw(data);
  writer.endObject().endObject();
  return out;
}

std::string errorReply(const json::Raw& id, int code, std::string_view message) {
  return errorReplyTo(id, code, message);
}

std::string errorReply(const json::Raw& id, const RpcError& error) {
  return errorReplyTo(id, error.code, error.cause.message(), error.data);
}

}  // namespace

std::string errorReply(const json::Value& id, int code, std::string_view message) {
  return errorReplyTo(id, code, message);
}

std::string parseErrorReply() { return errorReply(json::Value(), code::kParseError, kParseErrorText); }

std::optional<std::string> longRunningRequestId(simdjson::dom::element message) {
  Result<Envelope> envelope = json::decodeElement<Envelope>(message);
  if (!envelope || envelope->jsonrpc != kJsonRpcVersion || !envelope->id.present ||
      envelope->result.present) {
    return std::nullopt;
  }
  auto it = routes().find(envelope->method);
  if (it == routes().end() || !it->second.longRunning) return std::nullopt;
  std::string key;
  json::appendElement(key, envelope->id.element);
  return key;
}

std::string internalErrorReply(simdjson::dom::element message, std::string_view text) {
  Result<Envelope> envelope = json::decodeElement<Envelope>(message);
  return envelope ? errorReply(envelope->id, code::kInternalError, text)
                  : errorReply(json::Value(), code::kInternalError, text);
}

Dispatched dispatch(const RequestContext& context, simdjson::dom::element message,
                    const MirroredHeaders* headers) {
  Result<Envelope> envelope = json::decodeElement<Envelope>(message);
  if (!envelope) {
    return {errorReply(json::Value(), code::kParseError, kEnvelopeErrorText), Era::Legacy,
            Refusal::Unreadable};
  }
  if (envelope->jsonrpc != kJsonRpcVersion) {
    return {errorReply(envelope->id, code::kInvalidRequest, kVersionErrorText), Era::Legacy,
            Refusal::Unreadable};
  }
  if (!envelope->id.present) {
    Result<Notification> notification = json::decodeElement<Notification>(message);
    if (!notification) {
      return {errorReply(json::Value(), code::kParseError, kNotificationErrorText), Era::Legacy,
              Refusal::Unreadable};
    }
    auto handler = notificationHandlers().find(notification->method);
    if (handler != notificationHandlers().end()) handler->second(context, notification->params);
    return {};
  }
  // The server sends no requests, so a client's result answers nothing.
  if (envelope->result.present) return {};

  RpcResult<RequestEra> era = requestEra(message);
  if (auto* error = std::get_if<RpcError>(&era)) {
    Refusal refusal = error->code == code::kInvalidParams ? Refusal::InvalidMeta : refusalOf(error->code);
    return {errorReply(envelope->id, *error), Era::Modern, refusal};
  }
  const RequestEra& named = std::get<RequestEra>(era);
  if (headers != nullptr) {
    if (std::optional<RpcError> mismatch = checkHeaders(*headers, named, message, envelope->method)) {
      return {errorReply(envelope->id, *mismatch), named.era, Refusal::HeaderMismatch};
    }
  }

  RequestContext served = context;
  served.era = named.era;
  ModernScope scope(named.era == Era::Modern);
  // The call's limits stay as they were, with the request's log added.
  std::optional<logging::RequestLog> requestLog;
  calls::CallLimits callLimits = calls::currentCall();
  if (named.logLevel) callLimits.log = &requestLog.emplace(leastSevereLevelFor(*named.logLevel));
  RpcResult<std::string> outcome = [&] {
    calls::CallScope callScope(callLimits);
    return route(served, message, envelope->method);
  }();

  Dispatched dispatched{{}, named.era, Refusal::None};
  if (requestLog) {
    for (const auto& [level, text] : requestLog->entries()) {
      dispatched.notifications.push_back(logNotificationLine(level, text));
    }
  }
  if (auto* error = std::get_if<RpcError>(&outcome)) {
    dispatched.reply = errorReply(envelope->id, *error);
    dispatched.refusal = refusalOf(error->code);
  } else {
    dispatched.reply = resultReply(envelope->id, std::get<std::string>(outcome));
  }
  return dispatched;
}

bool servingModernRequest() { return modernRequestOnThread; }

std::optional<std::string> dispatchMessage(const RequestContext& context, simdjson::dom::element message) {
  return dispatch(context, message).reply;
}

}  // namespace mcp
