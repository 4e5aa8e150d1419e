/*
 * Decides from a request's head whether it may proceed, then turns its body into a reply. screen()
 * either returns a finished response or nothing, and nothing means that the host, origin,
 * credential, method and header checks have passed. serve() repeats none of them, so it must run
 * only after that; it parses the body, hands the message to mcp::serveMessage and wraps the
 * outcome as JSON, an event stream or an empty 202. Both share gate_: the dispatcher receives it
 * through ServingContext, and the readiness probe reads it.
 */
#include "httpserver/mcp_endpoint.h"

#include <fmt/format.h>

#include <algorithm>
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
// Reasons for callers of authorize(); refusal() puts neither of these two in its replies.
constexpr std::string_view kNoToken = "no bearer token";
constexpr std::string_view kWrongToken = "the token is not the server's";
// The JSON-RPC error of a request the server cannot take now, as its busy reply has.
constexpr int kUnavailableCode = -32000;

// A request turned away by the checks below, counted by its reason.
Response rejected(metrics::Rejection why, Response response) {
  // The response passes through unchanged. The 404 for an unknown path and the busy reply of the
  // readiness probe do not come this way, so they are not counted as rejections.
  metrics::countRejection(why);
  return response;
}

// A 405 must name the permitted methods in Allow, so `allow` fills both the text and the header.
Response methodNotAllowed(std::string_view allow, std::string_view path) {
  Response response = plainText(405, fmt::format("Method Not Allowed: {} takes {} only", path, allow));
  response.headers.emplace_back("Allow", allow);
  return rejected(metrics::Rejection::Method, std::move(response));
}

bool acceptsJson(std::string_view accept) { return accepts(accept, kJson); }

// A request's notices and then its reply as one Server-Sent Events stream.
std::string eventStream(const std::vector<std::string>& notices, const std::string& reply) {
  // Each text becomes one event with a single data line, ended by a blank line. A line break
  // inside a text would end its data field early, so notices and reply must each be one line.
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
  // Reached by a value that has no case above; without it the function could end without
  // returning.
  return 200;
}

}  // namespace

// The body reads policy_, since the parameter has been moved from by then. The metadata is
// computed once here so that concurrent requests only read it. `server` is kept by reference and
// must outlive the endpoint.
McpEndpoint::McpEndpoint(mcp::ProtocolServer& server, AccessPolicy policy, std::size_t maxInFlight,
                         std::size_t maxWaiting)
    : server_(server), policy_(std::move(policy)), gate_(maxInFlight, maxWaiting) {
  if (policy_.protectedResource) {
    metadataPaths_ = oauth::metadataPaths(policy_.protectedResource->resource);
    metadataUrl_ = oauth::metadataUrl(policy_.protectedResource->resource);
    metadataDocument_ = oauth::metadataDocument(*policy_.protectedResource);
  }
}

// Without a protected resource the list is empty, so no path matches and screen() answers 404 for
// the metadata paths.
bool McpEndpoint::isMetadataPath(std::string_view path) const {
  return std::find(metadataPaths_.begin(), metadataPaths_.end(), path) != metadataPaths_.end();
}

std::optional<Response> McpEndpoint::screenHostAndOrigin(const Request& head) const {
  // A missing Host fails this check as well. It runs before the Origin check, so a request that
  // fails both is counted under Host.
  if (policy_.requireLoopbackHost && !(head.host && isLoopbackHost(*head.host, policy_.listenAddress))) {
    return rejected(metrics::Rejection::Host,
                    plainText(403,
                              "Forbidden: the Host header must name a loopback address (localhost, "
                              "127.0.0.1, [::1])"));
  }
  // A missing Origin passes: clients other than browsers usually send none.
  if (head.origin && !isAllowedOrigin(*head.origin, policy_.allowedOrigins)) {
    return rejected(metrics::Rejection::Origin,
                    plainText(403,
                              "Forbidden: this Origin is not allowed (set CORVANE_ALLOWED_ORIGINS to "
                              "allow it)"));
  }
  return std::nullopt;
}

// With neither a token checker nor a static token configured, each request gets the same default
// verdict as a matching static token. If both are configured, the checker decides and the static
// token is not consulted. `head` is held by reference across the await, so the caller must keep it
// alive until the coroutine ends.
Async<oauth::TokenVerdict> McpEndpoint::authorize(const Request& head) const {
  if (policy_.tokens == nullptr && policy_.token.empty()) co_return oauth::TokenVerdict{};
  std::optional<std::string_view> token;
  if (head.authorization) token = bearerToken(*head.authorization);
  if (!token) co_return oauth::TokenVerdict{oauth::Access::NoToken, kNoToken};
  if (policy_.tokens == nullptr) {
    // The comparison takes the whole header value, not the token extracted above.
    if (bearerTokenMatches(*head.authorization, policy_.token)) co_return oauth::TokenVerdict{};
    co_return oauth::TokenVerdict{oauth::Access::InvalidToken, kWrongToken};
  }
  oauth::TokenVerdict verdict = co_await policy_.tokens->check(*token);
  co_return verdict;
}

Response McpEndpoint::refusal(const oauth::TokenVerdict& verdict) const {
  // A static token has no issuer or metadata to point to, so a missing and a wrong token get the
  // same bare challenge, and verdict.reason is not used.
  if (policy_.tokens == nullptr) {
    Response response = plainText(401, "Unauthorized: send Authorization: Bearer <token>");
    response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return rejected(metrics::Rejection::Auth, std::move(response));
  }
  // A token checker needs policy_.protectedResource set too: metadataUrl_ is derived from it, and
  // the last reply below dereferences it.
  const std::string metadata = fmt::format("resource_metadata=\"{}\"", metadataUrl_);
  switch (verdict.access) {
    case oauth::Access::Granted:
    case oauth::Access::NoToken:
      break;  // the plain challenge below
    case oauth::Access::InvalidToken: {
      // The reason is copied into a quoted header parameter without escaping, so it must contain
      // no double quote or backslash.
      Response response = plainText(401, fmt::format("Unauthorized: {}", verdict.reason));
      response.headers.emplace_back(
          "WWW-Authenticate", fmt::format("Bearer error=\"invalid_token\", error_description=\"{}\", {}",
                                          verdict.reason, metadata));
      return rejected(metrics::Rejection::Auth, std::move(response));
    }
    // 403 rather than 401, because the token was recognised but does not reach far enough; the
    // challenge names the scope a new token needs.
    case oauth::Access::InsufficientScope: {
      const std::string& scope = policy_.tokens->rules().scope;
      Response response = plainText(403, fmt::format("Forbidden: the token lacks the scope {}", scope));
      response.headers.emplace_back(
          "WWW-Authenticate",
          fmt::format("Bearer error=\"insufficient_scope\", scope=\"{}\", {}", scope, metadata));
      return rejected(metrics::Rejection::Auth, std::move(response));
    }
    // The token could not be judged, so this reply carries Retry-After instead of a challenge, and
    // a JSON-RPC error instead of plain text. It still counts as an Auth rejection.
    case oauth::Access::IssuerUnavailable: {
      Response response{
          503,
          std::string(kJson),
          mcp::errorReply(json::Raw{}, kUnavailableCode,
                          fmt::format("Service Unavailable: {}; try again shortly", verdict.reason)),
          {}};
      response.headers.emplace_back("Retry-After", std::to_string(limits::kIssuerRetryDelay.count()));
      return rejected(metrics::Rejection::Auth, std::move(response));
    }
  }
  // Reached when no token was sent. The challenge has no error parameter, since nothing presented
  // was wrong; it only tells the client where to start.
  Response response =
      plainText(401, fmt::format("Unauthorized: send Authorization: Bearer <token>, an access token from {}",
                                 policy_.protectedResource->issuer));
  response.headers.emplace_back("WWW-Authenticate", fmt::format("Bearer {}", metadata));
  return rejected(metrics::Rejection::Auth, std::move(response));
}

Async<std::optional<Response>> McpEndpoint::screen(const Request& head) const {
  std::string_view path = pathOf(head.target);
  // Both probes are answered before the host, origin and credential checks, so a prober needs no
  // token and may use any Host.
  if (path == kHealthPath) {
    if (head.method != "GET") co_return methodNotAllowed("GET", path);
    co_return plainText(200, "ok");
  }
  // For load balancers: while every turn is taken, new calls would wait; send them elsewhere.
  if (path == kReadyPath) {
    if (head.method != "GET") co_return methodNotAllowed("GET", path);
    // A snapshot only: calls on other loops may take or free a slot right after it.
    if (gate_.full()) {
      Response busy = plainText(503, "busy: every call slot is taken");
      busy.headers.emplace_back("Retry-After", "1");
      co_return busy;
    }
    co_return plainText(200, "ready");
  }
  // The metadata is public: clients read it to learn where to get a token.
  if (isMetadataPath(path)) {
    // Host and Origin are still checked here; only authorize() is skipped.
    std::optional<Response> refused = screenHostAndOrigin(head);
    if (refused) co_return refused;
    if (head.method != "GET") co_return methodNotAllowed("GET", path);
    co_return Response{200, std::string(kJson), metadataDocument_, {}};
  }
  // Decided before credentials are looked at, so an unknown path gives 404 even without a token.
  if (path != kMcpPath) co_return plainText(404, fmt::format("Not Found: the MCP endpoint is {}", kMcpPath));

  std::optional<Response> refused = screenHostAndOrigin(head);
  if (refused) co_return refused;
  // Credentials come before method and headers: a GET without a valid token gets 401, not 405. The
  // check may suspend while the token checker works.
  const oauth::TokenVerdict verdict = co_await authorize(head);
  if (verdict.access != oauth::Access::Granted) co_return refusal(verdict);
  if (head.method != "POST") co_return methodNotAllowed("POST", path);
  // A request without an Accept header is refused as well.
  if (!(head.accept && acceptsJson(*head.accept))) {
    co_return rejected(metrics::Rejection::Accept,
                       plainText(406, "Not Acceptable: the Accept header must list application/json"));
  }
  // mediaType() drops parameters, so "application/json; charset=utf-8" passes; a missing
  // Content-Type does not.
  if (!(head.contentType && mediaType(*head.contentType) == kJson)) {
    co_return rejected(metrics::Rejection::ContentType,
                       plainText(415, "Unsupported Media Type: the body must be application/json"));
  }
  co_return std::nullopt;
}

Async<Response> McpEndpoint::serve(const Request& request, std::shared_ptr<calls::Call> call) const {
  try {
    Result<json::Document> document = json::Document::parse(request.body);
    // Running out of memory is tested first because it also shows up as a parse failure, and the
    // client must not be told that its JSON is bad.
    if (!document && json::isOutOfMemory(document.error())) co_return plainText(500, kOutOfMemory);
    if (!document) co_return Response{400, std::string(kJson), mcp::parseErrorReply(), {}};
    // Log notices travel on the request's own stream; a client that takes JSON only goes without.
    std::vector<std::string> notices;
    if (request.accept && accepts(*request.accept, kEventStream)) {
      // The callback refers to a local vector while `call` is shared and may live longer, so it
      // has to be cleared on the way out.
      call->notify = [&notices](std::string line) { notices.push_back(std::move(line)); };
    }
    // Passed along so that the dispatcher can compare them with the body; a contradiction comes
    // back as HeaderMismatch.
    const mcp::MirroredHeaders headers{request.protocolVersion, request.mcpMethod, request.mcpName};
    const mcp::ServingContext serving{&server_, nullptr, &gate_};
    // The id goes back exactly as the client wrote it.
    call->id = std::string(json::memberText(request.body, "id").value_or(""));
    // The document, headers and serving context are locals passed by address or reference; they
    // stay in place in the coroutine's frame while this call is suspended.
    mcp::Dispatched dispatched =
        co_await mcp::serveMessage(serving, call, document->root(), &headers, request.body);
    // Cleared before the notices are read, so that no later line reaches a vector that is being
    // formatted or is already gone.
    call->notify = {};
    // A message that calls for no reply, such as a JSON-RPC notification, gets 202 with an empty
    // body; notices collected for it are dropped.
    if (!dispatched.reply) co_return Response{202, {}, {}, {}};
    // The stream is built after the call has finished, so notices arrive together with the reply.
    // With none collected, even a client that accepts event streams gets plain JSON.
    if (!notices.empty()) {
      // Proxies such as nginx are told not to hold the stream back.
      co_return Response{statusOf(dispatched),
                         std::string(kEventStream),
                         eventStream(notices, *dispatched.reply),
                         {{"X-Accel-Buffering", "no"}}};
    }
    co_return Response{statusOf(dispatched), std::string(kJson), std::move(*dispatched.reply), {}};
  } catch (const std::bad_alloc&) {
    // Unwinding has already destroyed the notices, so the callback must not stay on the shared
    // call.
    call->notify = {};
  }
  // Only an allocation failure leaves the try block without an answer.
  co_return plainText(500, kOutOfMemory);
}

}  // namespace httpserver
