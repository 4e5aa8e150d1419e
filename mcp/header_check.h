// The HTTP headers that mirror members of a request's body, and their comparison with it.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "mcp/revision.h"
#include "mcp/rpc_error.h"

namespace mcp {

// The HTTP headers that mirror members of the body; absent ones are nullopt.
struct MirroredHeaders {
  std::optional<std::string> protocolVersion;  // MCP-Protocol-Version
  std::optional<std::string> method;           // Mcp-Method
  std::optional<std::string> name;             // Mcp-Name
};

// MCP-Protocol-Version against the revision the body's _meta names, when both name one: a header
// mismatch error when they differ, whether or not either revision is served.
std::optional<RpcError> checkVersionHeader(const MirroredHeaders& headers, simdjson::dom::element message);

// A modern request, or one whose MCP-Protocol-Version names the modern revision, must carry in its
// headers exactly what its body says (a header mismatch error otherwise); a legacy request's
// headers are not compared.
std::optional<RpcError> checkHeaders(const MirroredHeaders& headers, const RequestEra& era,
                                     simdjson::dom::element message, std::string_view method);

}  // namespace mcp
