// JSON-RPC envelope handling: version check, notifications, the request's era and headers; then routing.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <vector>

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
  // notifications/message lines to send before the reply: the entries logged while a modern request
  // that named a log level in its _meta was served, at that level or more severe.
  std::vector<std::string> notifications = {};
};
// Decides the request's era (the only place that does), checks `headers` against the body when
// given (HTTP), and routes. Without headers nothing is compared (stdio).
Dispatched dispatch(const RequestContext& context, simdjson::dom::element message,
                    const MirroredHeaders* headers = nullptr);

// Whether the current thread is serving a request of the modern era (within dispatch).
bool servingModernRequest();

// The JSON text of the request's id when the message is a request that may wait on the registry
// (a tool call or a resource read), so the session runs it on a worker; nothing otherwise.
std::optional<std::string> longRunningRequestId(simdjson::dom::element message);

// An internal-error reply (-32603) with `text`, to the message's id when it can be read.
std::string internalErrorReply(simdjson::dom::element message, std::string_view text);

}  // namespace mcp
