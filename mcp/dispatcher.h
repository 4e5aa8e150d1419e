// JSON-RPC envelope handling: version check, notifications, the request's era and headers; then routing.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "mcp/catalogue.h"
#include "mcp/header_check.h"

namespace mcp {

// Why a request got an error reply without reaching a method, for a transport that answers some
// of these with a status of its own.
enum class Refusal { None, Unreadable, UnknownMethod, UnsupportedVersion, InvalidMeta, HeaderMismatch };

struct Dispatched {
  std::optional<std::string> reply;  // the reply line; nothing for notifications and client results
  Era era = Era::Legacy;
  Refusal refusal = Refusal::None;
};

// Decides the request's era (the only place that does: it sets the call's), checks `headers`
// against the body when given (HTTP), and routes. Without headers nothing is compared (stdio).
// A modern request that names a log level in its _meta gets the entries logged for it, at that
// level or more severe, through the call's notification sink before the reply is returned.
Async<Dispatched> dispatch(const RequestContext& context, simdjson::dom::element message,
                           const MirroredHeaders* headers = nullptr);

// The JSON text of the request's id when the message is a request that may wait on the registry
// (a tool call or a resource read), so that it takes a turn among the calls in flight; nothing
// otherwise.
// A number id is keyed by its text as sent (`messageText`, the message's own text, when given), so
// that ids past 2^53 stay apart; any other id by its JSON form.
std::optional<std::string> longRunningRequestId(simdjson::dom::element message,
                                                std::string_view messageText = {});

// The key of a request id: its text as sent for a number (`text` when known), else its JSON form.
std::string requestIdKey(simdjson::dom::element id, std::string_view text);

// An error reply with `code` and `text` to the message's id when it can be read (a number id
// written as `idText` when that is known), for a request answered before or instead of its method.
std::string errorReplyTo(simdjson::dom::element message, int code, std::string_view text,
                         std::string_view idText = {});

}  // namespace mcp
