// JSON-RPC envelope handling: version check, notifications, routing by method name, error replies.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>

#include "json/value.h"
#include "mcp/catalogue.h"

namespace mcp {

// The reply line (without its line feed) to one parsed message, or nothing for notifications
// and client results.
std::optional<std::string> dispatchMessage(const RequestContext& context, simdjson::dom::element message);

// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}
std::string errorReply(const json::Value& id, int code, std::string_view message);

// The reply to a line that does not hold exactly one JSON value.
std::string parseErrorReply();

}  // namespace mcp
