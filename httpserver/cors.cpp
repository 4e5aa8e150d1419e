#include "httpserver/cors.h"

#include <utility>

#include "common/limits.h"
#include "httpserver/access_policy.h"
#include "httpserver/mcp_endpoint.h"

namespace httpserver {

namespace {

constexpr std::string_view kPreflightMethod = "OPTIONS";
constexpr char kAllowedMethods[] = "POST";
// What MCP clients send besides the headers every request may carry.
constexpr char kAllowedHeaders[] =
    "Authorization, Content-Type, Accept, MCP-Protocol-Version, Mcp-Method, Mcp-Name, Last-Event-ID";
// The server sends no session or protocol-version header; a 401's challenge is all a page needs.
constexpr char kExposedHeaders[] = "WWW-Authenticate";

void allowOrigin(Response& response, std::string_view origin) {
  response.headers.emplace_back("Access-Control-Allow-Origin", origin);
  response.headers.emplace_back("Vary", "Origin");
}

Response preflight(std::string_view origin) {
  Response response{204, {}, {}, {}};
  allowOrigin(response, origin);
  response.headers.emplace_back("Access-Control-Allow-Methods", kAllowedMethods);
  response.headers.emplace_back("Access-Control-Allow-Headers", kAllowedHeaders);
  response.headers.emplace_back("Access-Control-Max-Age",
                                std::to_string(limits::kCorsPreflightMaxAge.count()));
  return response;
}

Response readable(Response response, std::string_view origin) {
  allowOrigin(response, origin);
  response.headers.emplace_back("Access-Control-Expose-Headers", kExposedHeaders);
  return response;
}

}  // namespace

CorsHandler::CorsHandler(const RequestHandler& endpoint, std::vector<std::string> allowedOrigins)
    : endpoint_(endpoint), allowedOrigins_(std::move(allowedOrigins)) {}

std::optional<std::string_view> CorsHandler::allowedOrigin(const Request& request) const {
  if (!request.origin || pathOf(request.target) != kMcpPath ||
      !isAllowedOrigin(*request.origin, allowedOrigins_)) {
    return std::nullopt;
  }
  return *request.origin;
}

std::optional<Response> CorsHandler::screen(const Request& head) const {
  std::optional<std::string_view> origin = allowedOrigin(head);
  if (origin && head.method == kPreflightMethod) return preflight(*origin);
  std::optional<Response> answer = endpoint_.screen(head);
  if (origin && answer) return readable(std::move(*answer), *origin);
  return answer;
}

Async<Response> CorsHandler::serve(const Request& request, std::shared_ptr<calls::Call> call) const {
  Response answer = co_await endpoint_.serve(request, std::move(call));
  const std::optional<std::string_view> origin = allowedOrigin(request);
  if (origin) co_return readable(std::move(answer), *origin);
  co_return answer;
}

}  // namespace httpserver
