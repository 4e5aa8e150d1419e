// The methods the server answers, by name: each one's parameters, capability and eras, and the
// members a modern result adds.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
#include "mcp/catalogue.h"
#include "mcp/rpc_error.h"

namespace mcp {

// The result's JSON of the request `message` to `methodName`, in the context's era, or the error
// to reply with (method not found, capability missing, unreadable parameters, the method's own).
Async<RpcResult<std::string>> route(const RequestContext& context, simdjson::dom::element message,
                                    const std::string& methodName);

// Whether the method may wait on the registry, so that it takes a turn among the calls in flight;
// every other method is answered at once, whatever the load.
bool isLongRunning(std::string_view methodName);

// The method's name as the route table holds it (valid for the process's life), when it is one of
// the server's methods.
std::optional<std::string_view> knownMethodName(std::string_view methodName);

}  // namespace mcp
