#include "mcp/routes.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "common/limits.h"
#include "json/decode.h"
#include "json/writer.h"
#include "mcp/methods.h"
#include "mcp/revision.h"
#include "mcp/server.h"

namespace mcp {

namespace {

constexpr std::string_view kMethodNotFoundText = "Method {} not found";
constexpr std::string_view kNotSupported = "not supported";
constexpr std::string_view kUnparsableRequest = "unparsable {} request: {}";

// The whole request read again for its "params", so decoding faults name the request's path.
template <class Params>
struct Request {
  Params params;
};

}  // namespace
}  // namespace mcp

template <class Params>
struct json::Fields<mcp::Request<Params>> {
  static constexpr std::string_view name = "Request";
  static constexpr auto list = std::make_tuple(json::field("params", &mcp::Request<Params>::params));
};

namespace mcp {

namespace {

enum class Capability { None, Tools, Resources, Prompts, Logging, Completions };

// A bound method: reads its parameters from the message and yields the result's JSON or an error.
using Method = std::function<Async<RpcResult<std::string>>(
    const RequestContext&, simdjson::dom::element message, std::string_view methodName)>;

template <class Value>
RpcResult<std::string> resultJson(RpcResult<Value>&& outcome) {
  if (auto* error = std::get_if<RpcError>(&outcome)) return std::move(*error);
  std::string json;
  appendJson(json, std::get<Value>(outcome));
  return json;
}

template <class Params>
RpcResult<Request<Params>> readParams(simdjson::dom::element message, std::string_view methodName) {
  Result<Request<Params>> request = json::decodeElement<Request<Params>>(message);
  if (!request) {
    return RpcError{code::kInvalidRequest,
                    makeError(fmt::format(kUnparsableRequest, methodName, request.error().message()))};
  }
  return std::move(request).value();
}

// A method answered at once.
template <class Params, class Value>
Method bindMethod(RpcResult<Value> (*method)(const RequestContext&, const Params&)) {
  return [method](const RequestContext& context, simdjson::dom::element message,
                  std::string_view methodName) -> Async<RpcResult<std::string>> {
    RpcResult<Request<Params>> request = readParams<Params>(message, methodName);
    if (auto* error = std::get_if<RpcError>(&request)) co_return std::move(*error);
    co_return resultJson(method(context, std::get<0>(request).params));
  };
}

// A method that may wait on the registry.
template <class Params, class Value>
Method bindMethod(Async<RpcResult<Value>> (*method)(const RequestContext&, const Params&)) {
  return [method](const RequestContext& context, simdjson::dom::element message,
                  std::string_view methodName) -> Async<RpcResult<std::string>> {
    RpcResult<Request<Params>> request = readParams<Params>(message, methodName);
    if (auto* error = std::get_if<RpcError>(&request)) co_return std::move(*error);
    co_return resultJson(co_await method(context, std::get<0>(request).params));
  };
}

enum class Eras { Both, LegacyOnly, ModernOnly };

// The freshness hint a modern result carries: none, or kCatalogueFreshness or kRegistryReadFreshness,
// each "public" since every caller gets the same answer from the public registry.
enum class Freshness { None, Catalogue, RegistryRead };

struct Route {
  Capability capability = Capability::None;
  Method method;             // empty for methods of a capability this server never offers
  bool longRunning = false;  // may wait on the registry: the session runs it on a worker
  Eras eras = Eras::Both;    // ping, logging/setLevel and subscriptions are gone in 2026-07-28
  Freshness freshness = Freshness::None;
};

const std::map<std::string, Route, std::less<>>& routes() {
  using enum Capability;
  static const std::map<std::string, Route, std::less<>> table{
      {"initialize", {.method = bindMethod(&initialize), .eras = Eras::LegacyOnly}},
      {"ping", {.method = bindMethod(&ping), .eras = Eras::LegacyOnly}},
      {"server/discover",
       {.method = bindMethod(&discover), .eras = Eras::ModernOnly, .freshness = Freshness::Catalogue}},
      {"tools/list",
       {.capability = Tools, .method = bindMethod(&listTools), .freshness = Freshness::Catalogue}},
      {"tools/call", {.capability = Tools, .method = bindMethod(&callTool), .longRunning = true}},
      {"resources/list",
       {.capability = Resources, .method = bindMethod(&listResources), .freshness = Freshness::Catalogue}},
      {"resources/templates/list",
       {.capability = Resources,
        .method = bindMethod(&listResourceTemplates),
        .freshness = Freshness::Catalogue}},
      {"resources/read",
       {.capability = Resources,
        .method = bindMethod(&readResource),
        .longRunning = true,
        .freshness = Freshness::RegistryRead}},
      {"resources/subscribe",
       {.capability = Resources, .method = bindMethod(&subscribeResource), .eras = Eras::LegacyOnly}},
      {"resources/unsubscribe",
       {.capability = Resources, .method = bindMethod(&unsubscribeResource), .eras = Eras::LegacyOnly}},
      {"logging/setLevel",
       {.capability = Logging, .method = bindMethod(&setLogLevel), .eras = Eras::LegacyOnly}},
      {"completion/complete",
       {.capability = Completions,
        .method = bindMethod(&complete),
        .longRunning = true,
        .eras = Eras::ModernOnly}},
      {"prompts/list", {.capability = Prompts, .method = {}}},
      {"prompts/get", {.capability = Prompts, .method = {}}},
  };
  return table;
}

bool servedIn(Eras eras, Era era) {
  return eras == Eras::Both || (eras == Eras::LegacyOnly) == (era == Era::Legacy);
}

// A modern result: the method's members between resultType and the cache hints and _meta, which
// name the server so that a client needs no handshake to know it. Made around the method's result
// where it lies, so a result of many MB is not copied into a second buffer.
std::string modernResult(std::string&& result, const ProtocolServer& server, Freshness freshness) {
  constexpr std::string_view kHead = R"({"resultType":"complete")";
  std::string end;  // the same object with no members of the method's: its part after kHead
  json::Writer writer(end);
  writer.beginObject().key("resultType").string("complete");
  if (freshness != Freshness::None) {
    auto ttl =
        freshness == Freshness::Catalogue ? limits::kCatalogueFreshness : limits::kRegistryReadFreshness;
    writer.key("ttlMs").number(static_cast<double>(ttl.count())).key("cacheScope").string("public");
  }
  writer.key("_meta")
      .beginObject()
      .key(kServerInfoKey)
      .beginObject()
      .key("name")
      .string(server.name())
      .key("version")
      .string(server.version())
      .endObject()
      .endObject()
      .endObject();
  const bool noMembers = result.size() <= 2;
  result.pop_back();  // the method's closing brace
  result.replace(0, 1, noMembers ? kHead : std::string(kHead) + ",");
  result.append(std::string_view(end).substr(kHead.size()));
  return std::move(result);
}

// The area's name when the server lacks the capability, nothing when it has it.
std::optional<std::string_view> missingCapability(const ProtocolServer& server, Capability needed) {
  const ServerCapabilities& capabilities = server.capabilities();
  switch (needed) {
    case Capability::None:
      return std::nullopt;
    case Capability::Tools:
      return capabilities.tools ? std::nullopt : std::optional<std::string_view>("tools");
    case Capability::Resources:
      return capabilities.resources ? std::nullopt : std::optional<std::string_view>("resources");
    case Capability::Prompts:
      return capabilities.prompts ? std::nullopt : std::optional<std::string_view>("prompts");
    case Capability::Logging:
      return capabilities.logging ? std::nullopt : std::optional<std::string_view>("logging");
    case Capability::Completions:
      return server.completesArguments() ? std::nullopt : std::optional<std::string_view>("completions");
  }
  return std::nullopt;
}

}  // namespace

Async<RpcResult<std::string>> route(const RequestContext& context, simdjson::dom::element message,
                                    const std::string& methodName) {
  auto it = routes().find(methodName);
  if (it == routes().end() || !servedIn(it->second.eras, context.era())) {
    co_return RpcError{code::kMethodNotFound, makeError(fmt::format(kMethodNotFoundText, methodName))};
  }
  const Route& target = it->second;
  if (auto area = missingCapability(*context.server, target.capability)) {
    // "tools not supported": the area and its cause joined by a space, not the usual ": ".
    Error cause = makeError(std::string(kNotSupported));
    std::string text = fmt::format("{} {}", *area, cause.text);
    co_return RpcError{code::kMethodNotFound,
                       Error{std::move(text), std::make_shared<const Error>(std::move(cause))}};
  }
  if (!target.method) {
    co_return RpcError{code::kMethodNotFound, makeError(fmt::format(kMethodNotFoundText, methodName))};
  }
  RpcResult<std::string> outcome = co_await target.method(context, message, methodName);
  if (context.era() == Era::Legacy || std::holds_alternative<RpcError>(outcome)) co_return outcome;
  co_return modernResult(std::move(std::get<std::string>(outcome)), *context.server, target.freshness);
}

bool isLongRunning(std::string_view methodName) {
  auto it = routes().find(methodName);
  return it != routes().end() && it->second.longRunning;
}

std::optional<std::string_view> knownMethodName(std::string_view methodName) {
  auto it = routes().find(methodName);
  if (it == routes().end()) return std::nullopt;
  return std::string_view(it->first);
}

}  // namespace mcp
