#include "httpserver/mcp_endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <new>

#include "common/call_limits.h"
#include "common/limits.h"
#include "json/document.h"
#include "mcp/dispatcher.h"
#include "mcp/replies.h"
#include "mcp/revision.h"

namespace httpserver {

namespace {

constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr char kSessionId[] = "http";

Response text(int status, std::string body) { return {status, std::string(kText), std::move(body), {}}; }

Response methodNotAllowed(std::string_view allow, std::string_view path) {
  Response response = text(405, fmt::format("Method Not Allowed: {} takes {} only", path, allow));
  response.headers.emplace_back("Allow", allow);
  return response;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The media type of one Content-Type or Accept entry: parameters and blanks dropped, lower case.
std::string mediaType(std::string_view entry) {
  entry = entry.substr(0, entry.find(';'));
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
  return lowered(entry);
}

bool accepts(std::string_view accept, std::string_view wanted) {
  while (true) {
    size_t comma = accept.find(',');
    std::string type = mediaType(accept.substr(0, comma));
    if (type == wanted || type == "*/*") return true;
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

bool acceptsJson(std::string_view accept) { return accepts(accept, kJson); }

// A request's log notices and then its reply as one Server-Sent Events stream.
std::string eventStream(const mcp::Dispatched& dispatched) {
  std::string out;
  auto event = [&out](std::string_view line) {
    out += "event: message\ndata: ";
    out += line;
    out += "\n\n";
  };
  for (const std::string& line : dispatched.notifications) event(line);
  event(*dispatched.reply);
  return out;
}

// The revisions a client may name in MCP-Protocol-Version: those initialize negotiates and the
// stateless one.
bool knownRevision(std::string_view revision) {
  return revision == mcp::kModernRevision ||
         std::find(mcp::kLegacyRevisions.begin(), mcp::kLegacyRevisions.end(), revision) !=
             mcp::kLegacyRevisions.end();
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

McpEndpoint::McpEndpoint(mcp::ProtocolServer& server, AccessPolicy policy)
    : server_(server), policy_(std::move(policy)) {}

std::optional<Response> McpEndpoint::screen(const Request& head) const {
  std::string_view path = pathOf(head.target);
  if (path == kHealthPath) {
    if (head.method != "GET") return methodNotAllowed("GET", path);
    return text(200, "ok");
  }
  if (path != kMcpPath) return text(404, fmt::format("Not Found: the MCP endpoint is {}", kMcpPath));

  if (policy_.requireLoopbackHost && !(head.host && isLoopbackHost(*head.host))) {
    return text(403, "Forbidden: the Host header must name a loopback address (localhost, 127.0.0.1, [::1])");
  }
  if (head.origin && !isAllowedOrigin(*head.origin, policy_.allowedOrigins)) {
    return text(403, "Forbidden: this Origin is not allowed (set CORVANE_ALLOWED_ORIGINS to allow it)");
  }
  if (!policy_.token.empty() &&
      !(head.authorization && bearerTokenMatches(*head.authorization, policy_.token))) {
    Response response = text(401, "Unauthorized: send Authorization: Bearer <token>");
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
  }
  if (head.method != "POST") return methodNotAllowed("POST", path);
  if (head.protocolVersion && !knownRevision(*head.protocolVersion)) {
    return text(400, fmt::format("Bad Request: unsupported MCP-Protocol-Version \"{}\" (supported: {}, {})",
                                 *head.protocolVersion, fmt::join(mcp::kLegacyRevisions, ", "),
                                 mcp::kModernRevision));
  }
  if (!(head.accept && acceptsJson(*head.accept))) {
    return text(406, "Not Acceptable: the Accept header must list application/json");
  }
  if (!(head.contentType && mediaType(*head.contentType) == kJson)) {
    return text(415, "Unsupported Media Type: the body must be application/json");
  }
  return std::nullopt;
}

Response McpEndpoint::serve(const Request& request) const {
  try {
    // Named: the scope keeps a pointer to the limits, which must outlive it.
    const calls::CallLimits callLimits{.cancel = {}, .deadline = calls::Clock::now() + limits::kCallDeadline};
    calls::CallScope scope(callLimits);
    // Each request gets a session of its own: nothing carries over to the next one.
    mcp::SessionRecord session(kSessionId);
    const mcp::RequestContext context{&server_, &session};
    Result<json::Document> document = json::Document::parse(request.body);
    if (!document) return {400, std::string(kJson), mcp::parseErrorReply(), {}};
    const mcp::MirroredHeaders headers{request.protocolVersion, request.mcpMethod, request.mcpName};
    mcp::Dispatched dispatched = mcp::dispatch(context, document->root(), &headers);
    if (!dispatched.reply) return {202, {}, {}, {}};
    // Log notices travel on the request's own stream; a client that takes JSON only goes without.
    if (!dispatched.notifications.empty() && request.accept && accepts(*request.accept, kEventStream)) {
      // Proxies such as nginx are told not to hold the stream back.
      return {statusOf(dispatched),
              std::string(kEventStream),
              eventStream(dispatched),
              {{"X-Accel-Buffering", "no"}}};
    }
    return {statusOf(dispatched), std::string(kJson), std::move(*dispatched.reply), {}};
  } catch (const std::bad_alloc&) {
    return text(500, "Internal Server Error: out of memory");
  }
}

}  // namespace httpserver
