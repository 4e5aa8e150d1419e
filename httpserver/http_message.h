// One HTTP exchange as the endpoint sees it, free of the server library's types.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/call.h"

namespace httpserver {

// The request line, the headers the endpoint reads (absent ones are nullopt) and the body.
struct Request {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::optional<std::string> accept;
  std::optional<std::string> contentType;
  std::optional<std::string> protocolVersion;  // MCP-Protocol-Version
  std::optional<std::string> mcpMethod;        // Mcp-Method
  std::optional<std::string> mcpName;          // Mcp-Name
  std::string body;
};

// The path of a request target, without its query.
inline std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

struct Response {
  int status = 200;
  std::string contentType;  // empty: no Content-Type (and no body)
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones, e.g. Allow
};

// The content type of the server's own answers: refusals, health checks.
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// An answer of the server's own, in plain text.
inline Response plainText(int status, std::string_view body) {
  return {status, std::string(kPlainText), std::string(body), {}};
}

// What the server calls for each request. Thread contract: both methods are called from the
// server's event loops at once and change shared state only under their own locks.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Answers what the request line and headers alone decide (health check, refusals); nothing when
  // the body is to be read and passed to serve(). Runs on the connection's event loop, and may wait
  // (for an access token's keys) before the body is read.
  virtual Async<std::optional<Response>> screen(const Request& head) const = 0;
  // Answers a request that screen() let through, body included, as `call`, which the server
  // stops when the client goes away. Runs on the connection's event loop.
  virtual Async<Response> serve(const Request& request, std::shared_ptr<calls::Call> call) const = 0;
  // Adds what the handler gives every answer (CORS headers) to one the server makes itself for a
  // request that screen() let through: its body too large, malformed, or without room to be held.
  virtual void decorate(const Request& /*head*/, Response& /*answer*/) const {}
};

}  // namespace httpserver
