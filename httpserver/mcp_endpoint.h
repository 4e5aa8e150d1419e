// The MCP endpoint over Streamable HTTP without sessions: POST /mcp carries one JSON-RPC message
// and its reply; GET /healthz says the process lives, GET /readyz whether it takes more calls; as an
// OAuth protected resource, GET /.well-known/oauth-protected-resource[/path] gives its metadata.
// Every request is served on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "httpserver/access_policy.h"
#include "httpserver/http_message.h"
#include "mcp/call_gate.h"
#include "mcp/server.h"

namespace httpserver {

inline constexpr std::string_view kMcpPath = "/mcp";

// Thread contract: after construction only read (but the gate and the token checker, which keep their
// own contracts); screen() and serve() run on many loops at once.
class McpEndpoint final : public RequestHandler {
 public:
  McpEndpoint(mcp::ProtocolServer& server, AccessPolicy policy,
              std::size_t maxInFlight = limits::kMaxHttpRequestsInFlight,
              std::size_t maxWaiting = limits::kMaxHttpWaitingCalls);

  Async<std::optional<Response>> screen(const Request& head) const override;
  Async<Response> serve(const Request& request, std::shared_ptr<calls::Call> call) const override;

  // Whether the request's credentials let it use the endpoint, and if not why: the static token or
  // the OAuth access token, the one check every request to /mcp passes.
  Async<oauth::TokenVerdict> authorize(const Request& head) const;

 private:
  // The DNS-rebinding checks: a refusal when Host or Origin is not allowed.
  std::optional<Response> screenHostAndOrigin(const Request& head) const;
  // The answer to a request authorize() refused: 401, 403 or 503 with its challenge.
  Response refusal(const oauth::TokenVerdict& verdict) const;
  bool isMetadataPath(std::string_view path) const;

  mcp::ProtocolServer& server_;
  AccessPolicy policy_;
  // From policy_.protectedResource; empty without it.
  std::vector<std::string> metadataPaths_;
  std::string metadataUrl_;
  std::string metadataDocument_;
  mutable mcp::CallGate gate_;
};

}  // namespace httpserver
