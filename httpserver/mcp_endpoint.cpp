#include "httpserver/mcp_endpoint.h"

#include <fmt/format.h>

#include <new>

#include "common/limits.h"
#include "httpserver/media_type.h"
#include "json/document.h"
#include "json/member_text.h"
#include "mcp/dispatcher.h"
#include "mcp/replies.h"
#include "mcp/request_lifecycle.h"
#include "mcp/revision.h"
#include "metrics/server_metrics.h"

namespace httpserver {

namespace {

constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kReadyPath = "/readyz";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kOutOfMemory = "Internal Server Error: out of memory";

// A request turned away by the checks below, counted by its reason.
Response rejected(metrics::Rejection why, Response response) {
  metrics::countRejection(why);
  return response;
}

Response methodNotAllowed(std::string_view allow, std::string_view path) {
  Response response = plainText(405, fmt::format("Method Not Allowed: {} takes {} only", path, allow));
  response.headers.emplace_back("Allow", allow);
  return rejected(metrics::Rejection::Method, std::move(response));
}

bool acceptsJson(std::string_view accept) { return accepts(accept, kJson); }

// A request's notices and then its reply as one Server-Sent Events stream.
std::string eventStream(const std::vector<std::string>& notices, const std::string& reply) {
  std::string out;
  auto event = [&out](std::string_view line) {
    out += "event: message\ndata: ";
    out += line;
    out += "\n\n";
  };
  for (const std::string& line : notices) event(line);
  event(reply);
  return out;
}

// The status of a reply: 400 for a message that is not one readable request; in the 2026-07-28
// revision also 400 for an unsupported revision, unusable _meta or headers that contradict the body,
// and 404 for a method it does not serve. A legacy request for an unknown method stays 200.
int statusOf(const mcp::Dispatched& dispatched) {
  switch (dispatched.refusal) {
    case mcp::Refusal::None:
      return 200;
    case mcp::Refusal::UnknownMethod:
      return dispatched.era == mcp::Era::Modern ? 404 : 200;
    case mcp::Refusal::Unreadable:
    case mcp::Refusal::UnsupportedVersion:
    case mcp::Refusal::InvalidMeta:
    case mcp::Refusal::HeaderMismatch:
      return 400;
  }
  return 200;
}

}  // namespace

McpEndpoint::McpEndpoint(mcp::ProtocolServer& server, AccessPolicy policy, std::size_t maxInFlight,
                         std::size_t maxWaiting)
    : server_(server), policy_(std::move(policy)), gate_(maxInFlight, maxWaiting) {}

std::optional<Response> McpEndpoint::screen(const Request& head) const {
  std::string_view path = pathOf(head.target);
  if (path == kHealthPath) {
    if (head.method != "GET") return methodNotAllowed("GET", path);
    return plainText(200, "ok");
  }
  // For load balancers: while every turn is taken, new calls would wait; send them elsewhere.
  if (path == kReadyPath) {
    if (head.method != "GET") return methodNotAllowed("GET", path);
    if (gate_.full()) {
      Response busy = plainText(503, "busy: every call slot is taken");
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    return plainText(200, "ready");
  }
  if (path != kMcpPath) return plainText(404, fmt::format("Not Found: the MCP endpoint is {}", kMcpPath));

  if (policy_.requireLoopbackHost && !(head.host && isLoopbackHost(*head.host, policy_.listenAddress))) {
    return rejected(metrics::Rejection::Host,
                    plainText(403,
                              "Forbidden: the Host header must name a loopback address (localhost, "
                              "127.0.0.1, [::1])"));
  }
  if (head.origin && !isAllowedOrigin(*head.origin, policy_.allowedOrigins)) {
    return rejected(metrics::Rejection::Origin,
                    plainText(403,
                              "Forbidden: this Origin is not allowed (set CORVANE_ALLOWED_ORIGINS to "
                              "allow it)"));
  }
  if (!policy_.token.empty() &&
      !(head.authorization && bearerTokenMatches(*head.authorization, policy_.token))) {
    Response response = plainText(401, "Unauthorized: send Authorization: Bearer <token>");
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return rejected(metrics::Rejection::Auth, std::move(response));
  }
  if (head.method != "POST") return methodNotAllowed("POST", path);
  if (!(head.accept && acceptsJson(*head.accept))) {
    return rejected(metrics::Rejection::Accept,
                    plainText(406, "Not Acceptable: the Accept header must list application/json"));
  }
  if (!(head.contentType && mediaType(*head.contentType) == kJson)) {
    return rejected(metrics::Rejection::ContentType,
                    plainText(415, "Unsupported Media Type: the body must be application/json"));
  }
  return std::nullopt;
}

Async<Response> McpEndpoint::serve(const Request& request, std::shared_ptr<calls::Call> call) const {
  try {
    Result<json::Document> document = json::Document::parse(request.body);
    if (!document && json::isOutOfMemory(document.error())) co_return plainText(500, kOutOfMemory);
    if (!document) co_return Response{400, std::string(kJson), mcp::parseErrorReply(), {}};
    // Log notices travel on the request's own stream; a client that takes JSON only goes without.
    std::vector<std::string> notices;
    if (request.accept && accepts(*request.accept, kEventStream)) {
      call->notify = [&notices](std::string line) { notices.push_back(std::move(line)); };
    }
    const mcp::MirroredHeaders headers{request.protocolVersion, request.mcpMethod, request.mcpName};
    const mcp::ServingContext serving{&server_, nullptr, &gate_};
    // The id goes back exactly as the client wrote it.
    call->id = std::string(json::memberText(request.body, "id").value_or(""));
    mcp::Dispatched dispatched =
        co_await mcp::serveMessage(serving, call, document->root(), &headers, request.body);
    call->notify = {};
    if (!dispatched.reply) co_return Response{202, {}, {}, {}};
    if (!notices.empty()) {
      // Proxies such as nginx are told not to hold the stream back.
      co_return Response{statusOf(dispatched),
                         std::string(kEventStream),
                         eventStream(notices, *dispatched.reply),
                         {{"X-Accel-Buffering", "no"}}};
    }
    co_return Response{statusOf(dispatched), std::string(kJson), std::move(*dispatched.reply), {}};
  } catch (const std::bad_alloc&) {
    call->notify = {};
  }
  // Only an allocation failure leaves the try block without an answer.
  co_return plainText(500, kOutOfMemory);
}

}  // namespace httpserver
