/*
 * Wraps another request handler and adds CORS headers to its answers. Each entry point asks
 * allowedOrigin() whether the request has an allowed origin and a covered path; if not, the
 * endpoint's answer passes through unchanged. screen() answers preflights itself, while serve()
 * and decorate() let the endpoint finish first and then add the headers.
 */
#include "httpserver/cors.h"

#include <algorithm>
#include <utility>

#include "common/limits.h"
#include "httpserver/access_policy.h"
#include "httpserver/mcp_endpoint.h"

namespace httpserver {

namespace {

constexpr std::string_view kPreflightMethod = "OPTIONS";
constexpr char kAllowedMethods[] = "POST";
constexpr char kMetadataMethods[] = "GET";
// What MCP clients send besides the headers every request may carry.
constexpr char kAllowedHeaders[] =
    "Authorization, Content-Type, Accept, MCP-Protocol-Version, Mcp-Method, Mcp-Name, Last-Event-ID";
// The server sends no session or protocol-version header; a 401's challenge is all a page needs.
constexpr char kExposedHeaders[] = "WWW-Authenticate";

// The answer names one origin, so Vary tells caches not to reuse it for a page from another
// origin.
void allowOrigin(Response& response, std::string_view origin) {
  response.headers.emplace_back("Access-Control-Allow-Origin", origin);
  response.headers.emplace_back("Vary", "Origin");
}

Response preflight(std::string_view origin, std::string_view methods) {
  Response response{204, {}, {}, {}};
  allowOrigin(response, origin);
  response.headers.emplace_back("Access-Control-Allow-Methods", methods);
  response.headers.emplace_back("Access-Control-Allow-Headers", kAllowedHeaders);
  response.headers.emplace_back("Access-Control-Max-Age",
                                std::to_string(limits::kCorsPreflightMaxAge.count()));
  return response;
}

// For the answers to actual requests, not preflights: without the expose header a page's script
// could not read WWW-Authenticate.
Response readable(Response response, std::string_view origin) {
  allowOrigin(response, origin);
  response.headers.emplace_back("Access-Control-Expose-Headers", kExposedHeaders);
  return response;
}

}  // namespace

CorsHandler::CorsHandler(const RequestHandler& endpoint, std::vector<std::string> allowedOrigins,
                         std::vector<std::string> metadataPaths)
    : endpoint_(endpoint),
      allowedOrigins_(std::move(allowedOrigins)),
      metadataPaths_(std::move(metadataPaths)) {}

bool CorsHandler::isMetadataPath(std::string_view path) const {
  return std::find(metadataPaths_.begin(), metadataPaths_.end(), path) != metadataPaths_.end();
}

// The view returned points into `request`, so the request must outlive it, also across a co_await.
std::optional<std::string_view> CorsHandler::allowedOrigin(const Request& request) const {
  // The query is cut off before the comparison, so /mcp?x=1 counts as /mcp.
  std::string_view path = pathOf(request.target);
  if (!request.origin || (path != kMcpPath && !isMetadataPath(path)) ||
      !isAllowedOrigin(*request.origin, allowedOrigins_)) {
    return std::nullopt;
  }
  return *request.origin;
}

Async<std::optional<Response>> CorsHandler::screen(const Request& head) const {
  std::optional<std::string_view> origin = allowedOrigin(head);
  // An OPTIONS request without an allowed origin gets no special answer and goes to the endpoint
  // like the rest.
  if (origin && head.method == kPreflightMethod) {
    co_return preflight(*origin, isMetadataPath(pathOf(head.target)) ? kMetadataMethods : kAllowedMethods);
  }
  std::optional<Response> answer = co_await endpoint_.screen(head);
  // No answer here means the body is still to be read; the headers are then added by serve(), or
  // by decorate() if the server itself refuses the request.
  if (origin && answer) co_return readable(std::move(*answer), *origin);
  co_return answer;
}

Async<Response> CorsHandler::serve(const Request& request, std::shared_ptr<calls::Call> call) const {
  Response answer = co_await endpoint_.serve(request, std::move(call));
  const std::optional<std::string_view> origin = allowedOrigin(request);
  if (origin) co_return readable(std::move(answer), *origin);
  co_return answer;
}

void CorsHandler::decorate(const Request& head, Response& answer) const {
  endpoint_.decorate(head, answer);
  if (std::optional<std::string_view> origin = allowedOrigin(head))
    answer = readable(std::move(answer), *origin);
}

}  // namespace httpserver
