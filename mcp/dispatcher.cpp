/*
 * Takes one parsed JSON-RPC message from envelope to reply. dispatch decodes the envelope, settles
 * notifications and client results, finds the request's era, compares HTTP headers when it has
 * them, and only then awaits route, whose outcome it wraps as a result or error reply. A request
 * refused on the way gets its error reply together with a Refusal for the transport. Requests in
 * flight are keyed by id, and the cancel notification builds its key by the same rule, so the two
 * must change together.
 */
#include "mcp/dispatcher.h"

#include <map>

#include "json/decode.h"
#include "json/member_text.h"
#include "json/writer.h"
#include "log/logger.h"
#include "mcp/header_check.h"
#include "mcp/log_notice.h"
#include "mcp/replies.h"
#include "mcp/revision.h"
#include "mcp/routes.h"
#include "mcp/rpc_error.h"
#include "mcp/server.h"

namespace mcp {

namespace {

constexpr std::string_view kJsonRpcVersion = "2.0";
constexpr std::string_view kEnvelopeErrorText = "Failed to parse message";
constexpr std::string_view kVersionErrorText = "Invalid JSON-RPC version";
constexpr std::string_view kNotificationErrorText = "Failed to parse notification";

// The members that classify a message: without an id it is a notification, with an id and a result
// it is a client's answer, otherwise a request. params is left out, so a request's parameters
// reach route undecoded.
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

}  // namespace
}  // namespace mcp

// A specialisation of json::Fields cannot be declared inside mcp, so that namespace is closed
// above and reopened below. It must also come before the first decodeElement call for the type.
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

namespace mcp {

namespace {

// Codes not listed give None: the method was reached and failed by itself, so the transport has no
// special case to answer.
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
  // A cancel without a requestId, or one with no session to look in, is dropped silently, since a
  // notification gets no reply.
  auto requestId = params.find("requestId");
  if (requestId == params.end() || context.session == nullptr) return;
  std::optional<std::string_view> paramsText = json::memberText(context.messageText, "params");
  std::optional<std::string_view> idText =
      paramsText ? json::memberText(*paramsText, "requestId") : std::nullopt;
  // Keyed as requests are: a number by its text as sent.
  const bool number = requestId->second.isNumber();
  // The key must equal the one requestIdKey made for the request. The number 7 is keyed as 7 and
  // the string "7" with its quotes, so the two never cancel each other.
  context.session->inFlight.cancel(number && idText ? std::string(*idText) : json::toJson(requestId->second));
}

using NotificationHandler = void (*)(const RequestContext&, const json::Object& params);

// Every other notification is accepted silently.
const std::map<std::string, NotificationHandler, std::less<>>& notificationHandlers() {
  static const std::map<std::string, NotificationHandler, std::less<>> table{
      {"notifications/cancelled", &cancelRequest},
  };
  return table;
}

// The view points into headers, which must outlive it.
std::optional<std::string_view> headerVersion(const MirroredHeaders& headers) {
  if (!headers.protocolVersion) return std::nullopt;
  return std::string_view(*headers.protocolVersion);
}

}  // namespace

std::string requestIdKey(simdjson::dom::element id, std::string_view text) {
  if (id.is_number() && !text.empty()) return std::string(text);
  std::string key;
  json::appendElement(key, id);
  return key;
}

std::optional<std::string> longRunningRequestId(simdjson::dom::element message,
                                                std::string_view messageText) {
  Result<Envelope> envelope = json::decodeElement<Envelope>(message);
  // These checks mirror those in dispatch. A message that fails one takes no turn here, and
  // dispatch later answers or ignores it.
  if (!envelope || envelope->jsonrpc != kJsonRpcVersion || !envelope->id.present ||
      envelope->result.present) {
    return std::nullopt;
  }
  if (!isLongRunning(envelope->method)) return std::nullopt;
  return requestIdKey(envelope->id.element, json::memberText(messageText, "id").value_or(""));
}

std::string errorReplyTo(simdjson::dom::element message, int code, std::string_view text,
                         std::string_view idText) {
  Result<Envelope> envelope = json::decodeElement<Envelope>(message);
  // With an undecodable envelope the id is unknown, so the reply is built from an empty Raw.
  if (!envelope) return errorReply(json::Raw{}, code, text);
  envelope->id.text = idText;
  return errorReply(envelope->id, code, text);
}

// The context, its call and the parsed document behind message must stay alive until the coroutine
// ends: the call and the envelope's id are used again after route has been awaited.
Async<Dispatched> dispatch(const RequestContext& context, simdjson::dom::element message,
                           const MirroredHeaders* headers) {
  Result<Envelope> envelope = json::decodeElement<Envelope>(message);
  if (!envelope) {
    co_return Dispatched{errorReply(json::Raw{}, code::kParseError, kEnvelopeErrorText), Era::Legacy,
                         Refusal::Unreadable};
  }
  // A number id goes back exactly as the client wrote it, when the transport kept that text.
  if (envelope->id.present) envelope->id.text = context.call->id;
  // This comes before the test for an id, so a notification with a wrong version gets an error
  // reply too.
  if (envelope->jsonrpc != kJsonRpcVersion) {
    co_return Dispatched{errorReply(envelope->id, code::kInvalidRequest, kVersionErrorText), Era::Legacy,
                         Refusal::Unreadable};
  }
  if (!envelope->id.present) {
    Result<Notification> notification = json::decodeElement<Notification>(message);
    if (!notification) {
      co_return Dispatched{errorReply(json::Raw{}, code::kParseError, kNotificationErrorText), Era::Legacy,
                           Refusal::Unreadable};
    }
    // An unserved MCP-Protocol-Version is refused on a notification as well; nothing else of a
    // notification's headers is defined.
    if (headers != nullptr && headers->protocolVersion) {
      RpcResult<RequestEra> era = requestEra(message, headerVersion(*headers));
      auto* error = std::get_if<RpcError>(&era);
      // Other errors from requestEra are passed over here, and the notification is handled as
      // usual.
      if (error != nullptr && error->code == code::kUnsupportedProtocolVersion) {
        co_return Dispatched{errorReply(json::Raw{}, *error), Era::Modern, Refusal::UnsupportedVersion};
      }
    }
    auto handler = notificationHandlers().find(notification->method);
    if (handler != notificationHandlers().end()) handler->second(context, notification->params);
    // Unknown notifications end here as well, with no reply and no refusal.
    co_return Dispatched{};
  }
  // The server sends no requests, so a client's result answers nothing.
  if (envelope->result.present) co_return Dispatched{};

  // Over HTTP the header and _meta must agree on the revision before either is judged.
  if (headers != nullptr) {
    if (std::optional<RpcError> mismatch = checkVersionHeader(*headers, message)) {
      context.call->era = Era::Modern;
      co_return Dispatched{errorReply(envelope->id, *mismatch), Era::Modern, Refusal::HeaderMismatch};
    }
  }
  RpcResult<RequestEra> era =
      requestEra(message, headers != nullptr ? headerVersion(*headers) : std::nullopt);
  if (auto* error = std::get_if<RpcError>(&era)) {
    // kInvalidParams is mapped here and not in refusalOf because its meaning depends on the stage:
    // before routing it means a bad _meta, while from a method it is an ordinary failure and must
    // stay None.
    Refusal refusal = error->code == code::kInvalidParams ? Refusal::InvalidMeta : refusalOf(error->code);
    context.call->era = Era::Modern;
    co_return Dispatched{errorReply(envelope->id, *error), Era::Modern, refusal};
  }
  const RequestEra& named = std::get<RequestEra>(era);
  if (headers != nullptr) {
    // This second header check needs the era and method from the body, so it can only follow
    // requestEra.
    if (std::optional<RpcError> mismatch = checkHeaders(*headers, named, message, envelope->method)) {
      context.call->era = named.era;
      co_return Dispatched{errorReply(envelope->id, *mismatch), named.era, Refusal::HeaderMismatch};
    }
  }

  calls::Call& call = *context.call;
  // Set before routing because handlers read the era through the context.
  call.era = named.era;
  std::optional<logging::RequestLog> requestLog;
  // The log lives in this coroutine's frame and the call only borrows it, so the pointer is
  // cleared once route returns. Without a named level call.log is not set and nothing is
  // collected.
  if (named.logLevel) call.log = &requestLog.emplace(leastSevereLevelFor(*named.logLevel));
  RpcResult<std::string> outcome = co_await route(context, message, envelope->method);
  call.log = nullptr;

  // A call stopped for any reason but its deadline has a client that hears nothing more of it.
  const calls::StopReason stopped = call.stopReason();
  // After a deadline the client still awaits its reply, so the collected entries are sent; after
  // other stops they are dropped.
  const bool answered = stopped == calls::StopReason::None || stopped == calls::StopReason::Deadline;
  if (requestLog && call.notify && answered) {
    for (const auto& [level, text] : requestLog->entries()) call.notify(logNotificationLine(level, text));
  }
  Dispatched dispatched{{}, named.era, Refusal::None};
  if (auto* error = std::get_if<RpcError>(&outcome)) {
    call.failed = true;
    dispatched.reply = errorReply(envelope->id, *error);
    // An unknown method shows up only now, as an error from route, and becomes UnknownMethod; a
    // method's own kInvalidParams gives None.
    dispatched.refusal = refusalOf(error->code);
  } else {
    dispatched.reply = resultReply(envelope->id, std::move(std::get<std::string>(outcome)));
  }
  co_return dispatched;
}

}  // namespace mcp
