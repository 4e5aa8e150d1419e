/*
 * Registers the http sub-command and runs an MCP server over HTTP until a stop signal comes.
 * Control goes from runHttpCommand, which makes the logger, to serveHttp, which reads and checks
 * the settings before it opens a socket or builds a registry client. It then binds, assembles the
 * MCP server, chains the handlers and starts the event loops, while its own thread only waits for
 * the signal. The handlers point at one another and at locals of serveHttp, so the order in which
 * those are built and torn down matters.
 */
#include "app/http_command.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/init.h"
#include "app/server_assembly.h"
#include "app/stop_signal.h"
#include "common/limits.h"
#include "httpclient/http_client.h"
#include "httpserver/cors.h"
#include "httpserver/http_server.h"
#include "httpserver/mcp_endpoint.h"
#include "httpserver/metrics_endpoint.h"
#include "log/fatal.h"
#include "oauth/resource_metadata.h"
#include "oauth/token_checker.h"
#include "oauth/web_url.h"

namespace app {

namespace {

constexpr char kHttpUse[] = "http";
constexpr char kHttpShort[] = "Start HTTP server";
constexpr char kHttpLong[] =
    "Start a server that communicates via Streamable HTTP using JSON-RPC messages, for many clients at once. "
    "It serves the MCP endpoint /mcp and the health check /healthz, keeps no state between requests, and "
    "listens on loopback only unless told otherwise. With --metrics-listen it also serves Prometheus metrics "
    "at /metrics on a port of their own, without a token. Environment: CORVANE_MCP_TOKEN (bearer token every "
    "request must carry), CORVANE_ALLOWED_ORIGINS (comma-separated origins allowed besides loopback ones), "
    "CORVANE_METRICS_LISTEN (the metrics address when --metrics-listen is not given). "
    "With --oauth-issuer it is an OAuth 2.1 resource server instead: every request carries an access token "
    "(a JWT) from that authorization server, checked against its published keys, and the server's metadata "
    "is served at /.well-known/oauth-protected-resource.";
// Flag names carry no dashes: the same constant registers the flag, reads it back and, after a
// literal "--", names it in error texts.
constexpr char kListenFlag[] = "listen";
constexpr char kListenUsage[] = "Address to listen on, HOST:PORT (default 127.0.0.1:8080)";
constexpr char kAllowUnauthenticatedFlag[] = "allow-unauthenticated";
constexpr char kAllowUnauthenticatedUsage[] =
    "Listen on a non-loopback address without CORVANE_MCP_TOKEN or --oauth-issuer (anyone who reaches it may "
    "use it)";
constexpr char kIssuerFlag[] = "oauth-issuer";
constexpr char kIssuerUsage[] =
    "Issuer URL of the OAuth authorization server whose access tokens are accepted (https; plain http on "
    "loopback only); needs --resource (env CORVANE_OAUTH_ISSUER)";
constexpr char kIssuerVariable[] = "CORVANE_OAUTH_ISSUER";
constexpr char kResourceFlag[] = "resource";
constexpr char kResourceUsage[] =
    "This server's canonical URI, which access tokens must name as their audience, e.g. "
    "https://mcp.example.com/mcp (env CORVANE_RESOURCE_URL)";
constexpr char kResourceVariable[] = "CORVANE_RESOURCE_URL";
constexpr char kScopeFlag[] = "oauth-scope";
constexpr char kScopeUsage[] = "Scope every access token must hold (env CORVANE_OAUTH_SCOPE)";
constexpr char kScopeVariable[] = "CORVANE_OAUTH_SCOPE";
constexpr char kMetricsListenFlag[] = "metrics-listen";
constexpr char kMetricsListenUsage[] =
    "Also serve Prometheus metrics at /metrics on HOST:PORT, without a token (default: off)";
// Goes through parseListenAddress like any address the user types, so it must keep to the
// HOST:PORT form.
constexpr std::string_view kDefaultListen = "127.0.0.1:8080";
constexpr char kTokenVariable[] = "CORVANE_MCP_TOKEN";
constexpr char kOriginsVariable[] = "CORVANE_ALLOWED_ORIGINS";
constexpr char kMetricsVariable[] = "CORVANE_METRICS_LISTEN";
constexpr std::string_view kShuttingDown = "shutting down server...";

// Each connection takes a descriptor, and so does each pooled registry connection.
void raiseDescriptorLimit() {
  // Lifts the soft limit to the hard one, which needs no privilege. A failure is ignored: the
  // server then runs with the limit it was given.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The OAuth settings, none without an issuer; they exclude the static token.
Result<std::optional<oauth::ProtectedResource>> readOAuthSettings(const cli::Invocation& call,
                                                                  bool tokenSet) {
  // The initialisers are positional: resource, issuer, scope. A flag that was given wins over its
  // variable even when its value is empty.
  oauth::ProtectedResource settings{flagOrEnvironment(call.command, kResourceFlag, kResourceVariable),
                                    flagOrEnvironment(call.command, kIssuerFlag, kIssuerVariable),
                                    flagOrEnvironment(call.command, kScopeFlag, kScopeVariable)};
  if (settings.issuer.empty()) {
    // A resource or scope alone would look like OAuth while nothing checks a token.
    if (!settings.resource.empty() || !settings.scope.empty()) {
      return makeError(fmt::format("--{} ({}) and --{} ({}) need --{} ({})", kResourceFlag, kResourceVariable,
                                   kScopeFlag, kScopeVariable, kIssuerFlag, kIssuerVariable));
    }
    // Success with nothing inside: the outer Result tells the caller about errors, the inner
    // optional whether OAuth is on.
    return std::optional<oauth::ProtectedResource>();
  }
  // The caller passes whether the token is non-empty, so a variable set to an empty string counts
  // as unset here.
  if (tokenSet) {
    return makeError(fmt::format("{} and --{} ({}) exclude each other: set one of them", kTokenVariable,
                                 kIssuerFlag, kIssuerVariable));
  }
  if (settings.resource.empty()) {
    return makeError(fmt::format("--{} ({}) needs --{} ({}), the URI access tokens are meant for",
                                 kIssuerFlag, kIssuerVariable, kResourceFlag, kResourceVariable));
  }
  Status issuer = oauth::requireHttpsOffLoopback(settings.issuer, fmt::format("--{}", kIssuerFlag));
  if (!issuer) return std::move(issuer).error();
  // Parsed only as a check. The text as the user wrote it stays in the settings, and that text is
  // what the token rules and the metadata paths are later built from.
  Result<oauth::WebUrl> resource = oauth::readWebUrl(settings.resource);
  if (!resource) return wrapError(fmt::format("invalid --{}", kResourceFlag), std::move(resource).error());
  // An empty scope passes, as the search finds nothing in it. "tools:read tools:write" is refused
  // at the blank, since the setting holds a single name; a backslash is refused too.
  if (settings.scope.find_first_of(" \"\\") != std::string::npos) {
    return makeError(fmt::format("invalid --{} \"{}\": one scope name, without blanks or quotes", kScopeFlag,
                                 settings.scope));
  }
  return std::optional<oauth::ProtectedResource>(std::move(settings));
}

Status serveHttp(const cli::Invocation& call, logging::Logger& logger) {
  // Unlike the metrics address, this one has no environment variable: it is the flag or the
  // default.
  std::string listenText = call.command.flagValue(kListenFlag);
  if (listenText.empty()) listenText = kDefaultListen;
  Result<ListenAddress> listen = parseListenAddress(listenText);
  if (!listen) return std::move(listen).error();
  // Empty from both flag and variable leaves metricsListen unset, and no second server is made.
  // The flag name is passed on so that a parse error speaks of --metrics-listen rather than
  // --listen.
  const std::string metricsText = flagOrEnvironment(call.command, kMetricsListenFlag, kMetricsVariable);
  std::optional<ListenAddress> metricsListen;
  if (!metricsText.empty()) {
    Result<ListenAddress> parsed = parseListenAddress(metricsText, kMetricsListenFlag);
    if (!parsed) return std::move(parsed).error();
    metricsListen = std::move(parsed).value();
  }

  std::string token = environmentValue(kTokenVariable);
  Result<std::optional<oauth::ProtectedResource>> protection = readOAuthSettings(call, !token.empty());
  if (!protection) return std::move(protection).error();
  // A reference into protection, which therefore has to live as long as the rest of the function
  // uses the settings.
  const std::optional<oauth::ProtectedResource>& resource = *protection;
  bool loopback = httpserver::isLoopbackAddress(listen->host);
  if (!loopback && token.empty() && !resource && !call.command.flagChanged(kAllowUnauthenticatedFlag)) {
    return makeError(fmt::format(
        "refusing to listen on {} without {}: anyone who can reach it could use it; set {} (clients then "
        "send Authorization: Bearer <token>) or --{}, or pass --{}",
        listenText, kTokenVariable, kTokenVariable, kIssuerFlag, kAllowUnauthenticatedFlag));
  }

  Result<cache::CacheSetting> cacheSetting = cacheSettingOf(call.command);
  if (!cacheSetting) return std::move(cacheSetting).error();

  StopSignal stop;  // subscribed first: a signal during assembly still stops the run
  // A client may close its connection while a reply is being written; by default that signal would
  // end the whole process, whereas ignored it leaves the write to fail with an error.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  // One event loop per core: the server's threads are fixed here, whatever the load.
  const std::size_t loops =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, limits::kMaxHttpEventLoops);
  // Bound before the assembly, so an address that cannot be used ends the run before a registry
  // client is built. The handler is given only later, in start, once it exists.
  Result<std::unique_ptr<httpserver::HttpServer>> server =
      httpserver::HttpServer::listen(listen->host, listen->port, logger, {.eventLoops = loops});
  if (!server) return std::move(server).error();
  Result<AssembledServer> assembly = assembleServer(logger, *cacheSetting);
  if (!assembly) return std::move(assembly).error();
  AssembledServer& assembled = *assembly;
  // Needed by both handlers: the endpoint is given the list first and the CORS handler then takes
  // it by move. Swapped, the endpoint would get a moved-from list.
  std::vector<std::string> origins = httpserver::splitOriginList(environmentValue(kOriginsVariable));
  // The issuer's metadata and keys are fetched through a client of their own, at the first request.
  http::Client issuerClient({.countedAsRegistry = false});
  // Stays empty without OAuth, and the endpoint then gets a null pointer. Otherwise the endpoint
  // points into this optional, so it must be declared earlier and not be reset while requests run.
  std::optional<oauth::TokenChecker> tokens;
  if (resource)
    tokens.emplace(issuerClient, oauth::TokenRules{resource->issuer, resource->resource, resource->scope},
                   logger);
  // Off loopback the names clients use are not known here; Origin and the token still guard it.
  httpserver::McpEndpoint endpoint(*assembled.server, {.requireLoopbackHost = loopback,
                                                       .listenAddress = listen->host,
                                                       .token = std::move(token),
                                                       .allowedOrigins = origins,
                                                       .protectedResource = resource,
                                                       .tokens = tokens ? &*tokens : nullptr});
  // Wraps the endpoint and is the handler the server is started with. The last argument is the
  // list of metadata paths, empty when OAuth is off.
  httpserver::CorsHandler browsers(
      endpoint, std::move(origins),
      resource ? oauth::metadataPaths(resource->resource) : std::vector<std::string>());
  // One loop (one thread) of its own, so that scrapes are answered however busy the MCP port is.
  httpserver::MetricsEndpoint metricsEndpoint;
  std::unique_ptr<httpserver::HttpServer> metricsServer;
  // Opened before the MCP server starts, so a metrics address that cannot be bound ends the run
  // before any request is served.
  if (metricsListen) {
    Result<std::unique_ptr<httpserver::HttpServer>> listening = httpserver::HttpServer::listen(
        metricsListen->host, metricsListen->port, logger,
        {.connections = {limits::kMaxMetricsConnections, limits::kMaxMetricsConnections, 0},
         .eventLoops = 1,
         .counted = false});
    if (!listening) return std::move(listening).error();
    metricsServer = std::move(*listening);
  }

  (*server)->start(browsers);
  logger.info("Orvix Corvane MCP Server listening on http://{}/mcp", (*server)->address());
  if (metricsServer) {
    metricsServer->start(metricsEndpoint);
    logger.info("metrics on http://{}{}", metricsServer->address(), httpserver::kMetricsPath);
  }
  // Nothing here calls wake(), so the wait ends with a signal, or at once if the signal pipe could
  // not be made. The result is ignored because both lead to the same shutdown.
  stop.waitForSignalOrWake();
  logger.info("{}", kShuttingDown);
  // False means that calls are still running at the limit. Returning would destroy the endpoint
  // and the registry client under them, so the process ends without running destructors.
  if (!(*server)->drain(limits::kHttpDrainLimit)) {
    logger.info("requests still in flight after {} s; exiting", limits::kHttpDrainLimit.count());
    std::_Exit(0);  // their calls are not waited for
  }
  // Kept up during the drain, so that metrics can still be scraped while the last requests finish.
  metricsServer.reset();
  // Must be explicit: the server was declared before the handlers, so leaving the scope would
  // destroy it after them.
  server->reset();  // its threads end before the endpoint and the assembled server go
  return {};
}

}  // namespace

// --log-file is not added here: the root command declares it as inherited, and runHttpCommand
// reads it through this command.
std::unique_ptr<cli::Command> newHttpCommand(cli::Action body) {
  auto http = std::make_unique<cli::Command>(kHttpUse, kHttpShort, kHttpLong);
  http->addTextFlag(kListenFlag, kListenUsage, /*inherited=*/false);
  http->addSwitchFlag(kAllowUnauthenticatedFlag, kAllowUnauthenticatedUsage, /*inherited=*/false);
  http->addTextFlag(kMetricsListenFlag, kMetricsListenUsage, /*inherited=*/false);
  http->addTextFlag(kIssuerFlag, kIssuerUsage, /*inherited=*/false);
  http->addTextFlag(kResourceFlag, kResourceUsage, /*inherited=*/false);
  http->addTextFlag(kScopeFlag, kScopeUsage, /*inherited=*/false);
  addCacheFlags(*http);
  http->setAction(std::move(body));
  return http;
}

int runHttpCommand(const cli::Invocation& call) {
  Result<std::unique_ptr<logging::Logger>> logger = initLogger(call.command.flagValue("log-file"));
  if (!logger) return logging::fatalEnd("Failed to initialize logger:", logger.error());
  if (Status served = serveHttp(call, **logger); !served) {
    return logging::fatalEnd("failed to run http server:", served.error());
  }
  return 0;
}

// Splits at the last colon, then checks port, brackets and host in that order; the first failure
// decides the message. No name is ever looked up.
Result<ListenAddress> parseListenAddress(std::string_view text, std::string_view flag) {
  auto invalid = [text, flag](std::string_view why) {
    return makeError(fmt::format("invalid --{} \"{}\": {}", flag, text, why));
  };
  // In "[::1]:8080" the last colon is at index 5, giving host "[::1]" and port "8080". "::1:8080"
  // splits into "::1" and "8080" and is refused below for its missing brackets.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("expected HOST:PORT");
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  // from_chars takes no sign or leading blank, and the end check catches trailing text such as
  // "80a". 70000 fits an unsigned and falls to the range test; a number too large for unsigned
  // comes back as an error code.
  auto [end, parsed] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || parsed != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return invalid("the port must be a number from 0 to 65535");
  }
  // The size test comes first because front() and back() must not be called on an empty host, as
  // in ":8080".
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid("an IPv6 address goes in brackets, as [::1]:8080");
  }
  if (host.empty()) return invalid("the host is missing");
  if (host == "localhost" && !bracketed) host = "127.0.0.1";
  // inet_pton needs a terminating null, and host is a view that ends in the middle of the text.
  std::string literal(host);
  // Large enough for either family. Only the verdict counts, so the converted bytes are dropped.
  in6_addr ignored{};
  if (::inet_pton(bracketed ? AF_INET6 : AF_INET, literal.c_str(), &ignored) != 1) {
    return invalid(bracketed ? "not an IPv6 address in the brackets"
                             : "the host must be an IP address or localhost");
  }
  // The cast loses nothing, as the port was checked against 65535. The host is copied, so the
  // result does not depend on the caller's text.
  return ListenAddress{std::string(host), static_cast<uint16_t>(port)};
}

}  // namespace app
