// A method's failure as the client sees it: a JSON-RPC error code and the text of its cause.
#pragma once

#include <variant>

#include "common/result.h"

namespace mcp {

namespace code {
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kResourceNotFound = -32002;
}  // namespace code

struct RpcError {
  int code = code::kInternalError;
  Error cause;
};

// A method's outcome: its result record or the error to reply with.
template <class T>
using RpcResult = std::variant<T, RpcError>;

}  // namespace mcp
