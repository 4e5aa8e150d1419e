#include "httpserver/mcp_endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <new>

#include "common/call_limits.h"
#include "common/limits.h"
#include "json/document.h"
#include "mcp/dispatcher.h"

namespace httpserver {

namespace {

constexpr std::string_view kMcpPath = "/mcp";
constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr char kSessionId[] = "http";

// The protocol revisions a client may name in MCP-Protocol-Version. Add 2026-07-28 here when
// initialize offers it.
constexpr std::array<std::string_view, 4> kKnownRevisions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                             "2025-11-25"};

// JSON-RPC's codes for a message that is not one readable request: parse error, invalid request.
constexpr int kParseErrorCode = -32700;
constexpr int kInvalidRequestCode = -32600;

Response text(int status, std::string body) { return {status, std::string(kText), std::move(body), {}}; }

Response methodNotAllowed(std::string_view allow, std::string_view path) {
  Response response = text(405, fmt::format("Method Not Allowed: {} takes {} only", path, allow));
  response.headers.emplace_back("Allow", allow);
  return response;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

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

bool acceptsJson(std::string_view accept) {
  while (true) {
    size_t comma = accept.find(',');
    std::string type = mediaType(accept.substr(0, comma));
    if (type == kJson || type == "*/*") return true;
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

bool knownRevision(std::string_view revision) {
  return std::find(kKnownRevisions.begin(), kKnownRevisions.end(), revision) != kKnownRevisions.end();
}

// Whether a reply is the error reply to a message that is not one readable request.
bool refusesMessage(const std::string& reply) {
  // Only error replies need the closer look; a long tool result is not parsed again.
  if (reply.find(R"("error":{"code":-32)") == std::string::npos) return false;
  Result<json::Document> parsed = json::Document::parse(reply);
  if (!parsed) return false;
  int64_t code = 0;
  if (parsed->root()["error"]["code"].get(code) != simdjson::SUCCESS) return false;
  return code == kParseErrorCode || code == kInvalidRequestCode;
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
    return text(400, fmt::format("Bad Request: unsupported MCP-Protocol-Version \"{}\" (supported: {})",
                                 *head.protocolVersion, fmt::join(kKnownRevisions, ", ")));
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
    calls::CallScope scope({.cancel = {}, .deadline = calls::Clock::now() + limits::kCallDeadline});
    // Each request gets a session of its own: nothing carries over to the next one.
    mcp::SessionRecord session(kSessionId);
    const mcp::RequestContext context{&server_, &session};
    Result<json::Document> document = json::Document::parse(request.body);
    if (!document) return {400, std::string(kJson), mcp::parseErrorReply(), {}};
    std::optional<std::string> reply = mcp::dispatchMessage(context, document->root());
    if (!reply) return {202, {}, {}, {}};
    int status = refusesMessage(*reply) ? 400 : 200;
    return {status, std::string(kJson), std::move(*reply), {}};
  } catch (const std::bad_alloc&) {
    return text(500, "Internal Server Error: out of memory");
  }
}

}  // namespace httpserver
