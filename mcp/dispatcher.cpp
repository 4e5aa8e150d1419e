#include "mcp/dispatcher.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "json/decode.h"
#include "json/writer.h"
#include "mcp/methods.h"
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

struct Route {
  Capability capability;
  Method method;             // empty for methods of a capability this server never offers
  bool longRunning = false;  // may wait on the registry: the session runs it on a worker
};

const std::map<std::string, Route, std::less<>>& routes() {
  static const std::map<std::string, Route, std::less<>> table{
      {"initialize", {Capability::None, bindMethod(&initialize)}},
      {"ping", {Capability::None, bindMethod(&ping)}},
      {"tools/list", {Capability::Tools, bindMethod(&listTools)}},
      {"tools/call", {Capability::Tools, bindMethod(&callTool), /*longRunning=*/true}},
      {"resources/list", {Capability::Resources, bindMethod(&listResources)}},
      {"resources/templates/list", {Capability::Resources, bindMethod(&listResourceTemplates)}},
      {"resources/read", {Capability::Resources, bindMethod(&readResource), /*longRunning=*/true}},
      {"resources/subscribe", {Capability::Resources, bindMethod(&subscribeResource)}},
      {"resources/unsubscribe", {Capability::Resources, bindMethod(&unsubscribeResource)}},
      {"logging/setLevel", {Capability::Logging, bindMethod(&setLogLevel)}},
      {"prompts/list", {Capability::Prompts, {}}},
      {"prompts/get", {Capability::Prompts, {}}},
  };
  return table;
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
  if (it == routes().end()) {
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
  return target.method(context, message, methodName);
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

void appendId(std::string& out, const json::Raw& id) {
  if (id.present) {
    json::appendElement(out, id.element);
  } else {
    out += "null";
  }
}

std::string resultReply(const json::Raw& id, std::string_view result) {
  std::string out;
  out.reserve(result.size() + 64);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  appendId(out, id);
  out += ",\"result\":";
  out += result;
  out += '}';
  return out;
}

std::string errorReplyAfterId(std::string out, int code, std::string_view message) {
  out += ",\"error\":{\"code\":";
  json::appendNumber(out, code);
  out += ",\"message\":";
  json::appendString(out, message);
  out += "}}";
  return out;
}

std::string errorReply(const json::Raw& id, int code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  appendId(out, id);
  return errorReplyAfterId(std::move(out), code, message);
}

}  // namespace

std::string errorReply(const json::Value& id, int code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::appendValue(out, id);
  return errorReplyAfterId(std::move(out), code, message);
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

std::optional<std::string> dispatchMessage(const RequestContext& context, simdjson::dom::element message) {
  Result<Envelope> envelope = json::decodeElement<Envelope>(message);
  if (!envelope) return errorReply(json::Value(), code::kParseError, kEnvelopeErrorText);
  if (envelope->jsonrpc != kJsonRpcVersion) {
    return errorReply(envelope->id, code::kInvalidRequest, kVersionErrorText);
  }
  if (!envelope->id.present) {
    Result<Notification> notification = json::decodeElement<Notification>(message);
    if (!notification) return errorReply(json::Value(), code::kParseError, kNotificationErrorText);
    auto handler = notificationHandlers().find(notification->method);
    if (handler != notificationHandlers().end()) handler->second(context, notification->params);
    return std::nullopt;
  }
  // The server sends no requests, so a client's result answers nothing.
  if (envelope->result.present) return std::nullopt;

  RpcResult<std::string> outcome = route(context, message, envelope->method);
  if (auto* error = std::get_if<RpcError>(&outcome)) {
    return errorReply(envelope->id, error->code, error->cause.message());
  }
  return resultReply(envelope->id, std::get<std::string>(outcome));
}

}  // namespace mcp
