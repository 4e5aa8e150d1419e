// The MCP endpoint over Streamable HTTP without sessions: POST /mcp carries one JSON-RPC message
// and its reply; GET /healthz says the process lives, GET /readyz whether it takes more calls.
// Every request is served on its own.
#pragma once

#include <optional>
#include <string_view>

#include "common/limits.h"
#include "httpserver/access_policy.h"
#include "httpserver/http_message.h"
#include "mcp/call_gate.h"
#include "mcp/server.h"

namespace httpserver {

inline constexpr std::string_view kMcpPath = "/mcp";

// Thread contract: after construction only read (but the gate, which has its own lock);
// screen() and serve() run on many loops at once.
class McpEndpoint final : public RequestHandler {
 public:
  McpEndpoint(mcp::ProtocolServer& server, AccessPolicy policy,
              std::size_t maxInFlight = limits::kMaxHttpRequestsInFlight,
              std::size_t maxWaiting = limits::kMaxHttpWaitingCalls);

  std::optional<Response> screen(const Request& head) const override;
  Async<Response> serve(const Request& request, std::shared_ptr<calls::Call> call) const override;

 private:
  mcp::ProtocolServer& server_;
  AccessPolicy policy_;
  mutable mcp::CallGate gate_;
};

}  // namespace httpserver
