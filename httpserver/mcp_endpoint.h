// The MCP endpoint over Streamable HTTP without sessions: POST /mcp carries one JSON-RPC message
// and its reply, GET /healthz answers load-balancer probes. Every request is served on its own.
#pragma once

#include <optional>
#include <string_view>

#include "httpserver/access_policy.h"
#include "httpserver/http_message.h"
#include "mcp/server.h"

namespace httpserver {

inline constexpr std::string_view kMcpPath = "/mcp";

// Thread contract: after construction only read; screen() and serve() run on many threads at once.
class McpEndpoint final : public RequestHandler {
 public:
  McpEndpoint(mcp::ProtocolServer& server, AccessPolicy policy);

  std::optional<Response> screen(const Request& head) const override;
  Response serve(const Request& request) const override;

 private:
  mcp::ProtocolServer& server_;
  AccessPolicy policy_;
};

}  // namespace httpserver
