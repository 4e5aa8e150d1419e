// The JSON-RPC reply lines: a result or an error, to a request's id as it was sent.
#pragma once

#include <string>
#include <string_view>

#include "json/decode.h"
#include "mcp/rpc_error.h"

namespace mcp {

// {"jsonrpc":"2.0","id":…,"result":…} with `result` as written; an absent id is written as null.
std::string resultReply(const json::Raw& id, std::string&& result);

// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}, with "data" after the message when
// `data` (JSON text) is not empty.
std::string errorReply(const json::Raw& id, int code, std::string_view message, std::string_view data = {});
std::string errorReply(const json::Raw& id, const RpcError& error);

// The text of the -32603 reply to a request that ran out of memory: it fails alone.
inline constexpr std::string_view kOutOfMemoryText = "internal error: out of memory";

// The reply to a line that does not hold exactly one JSON value.
std::string parseErrorReply();

}  // namespace mcp
