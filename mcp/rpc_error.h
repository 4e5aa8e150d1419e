// A method's failure as the client sees it: a JSON-RPC error code and the text of its cause.
#pragma once

#include <string>
#include <variant>

#include "common/result.h"

namespace mcp {

namespace code {
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kResourceNotFound = -32002;  // legacy era; the 2026-07-28 revision uses kInvalidParams
constexpr int kHeaderMismatch = -32020;
constexpr int kUnsupportedProtocolVersion = -32022;
}  // namespace code

struct RpcError {
  int code = code::kInternalError;
  Error cause;
  std::string data = {};  // the error's "data" member as JSON text; empty: none
};

// A method's outcome: its result record or the error to reply with.
template <class T>
using RpcResult = std::variant<T, RpcError>;

}  // namespace mcp
