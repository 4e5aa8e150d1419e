/*
 * Settles which era one request is served in, or which error refuses it. A revision named in
 * params._meta decides; without one the transport's header decides alone, and without either the
 * request is legacy. Only the modern path goes on to check client capabilities and log level.
 * Failures come back as RpcError values that can be replied with as they are.
 */
#include "mcp/revision.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/writer.h"
#include "mcp/server.h"

namespace mcp {

namespace {

constexpr std::string_view kUnsupportedText = "Unsupported protocol version";
constexpr std::string_view kNotText = "_meta member {} must be a string";
constexpr std::string_view kMissingText = "_meta member {} is required";
constexpr std::string_view kNotObjectText = "_meta member {} must be an object";
constexpr std::string_view kUnknownLevelText =
    "unknown log level \"{}\" in _meta: expected debug, info, notice, warning, error, critical, alert or "
    "emergency";

RpcError invalidMeta(std::string text) { return RpcError{code::kInvalidParams, makeError(std::move(text))}; }

}  // namespace

// The finished object goes into the error's data as JSON text, which is written raw into the
// reply. Requesting "2023-01-01" gives
// {"supported":["2026-07-28","2024-11-05"],"requested":"2023-01-01"}.
RpcError unsupportedVersion(std::string_view requested) {
  std::string data;
  json::Writer writer(data);
  writer.beginObject().key("supported").beginArray();
  for (std::string_view version : kSupportedVersions) writer.string(version);
  writer.endArray().key("requested").string(requested).endObject();
  return RpcError{code::kUnsupportedProtocolVersion, makeError(std::string(kUnsupportedText)),
                  std::move(data)};
}

RpcResult<RequestEra> requestEra(simdjson::dom::element message, std::optional<std::string_view> header) {
  auto fromHeaderAlone = [&header]() -> RpcResult<RequestEra> {
    // An absent header compares unequal here and falls through to the legacy default. A modern
    // header promises a revision in _meta, and this path is reached only when there is none.
    if (header == kModernRevision) return invalidMeta(fmt::format(kMissingText, kProtocolVersionKey));
    if (header && *header != kProtocolVersion &&
        std::find(kNegotiatedRevisions.begin(), kNegotiatedRevisions.end(), *header) ==
            kNegotiatedRevisions.end()) {
      return unsupportedVersion(*header);
    }
    return RequestEra{};
  };
  simdjson::dom::object meta;
  // Missing params, a missing _meta and a _meta that is not an object all fail this one lookup and
  // are treated alike.
  if (message["params"]["_meta"].get(meta) != simdjson::SUCCESS) return fromHeaderAlone();
  simdjson::dom::element named;
  // An explicit null counts as no revision named, while any other non-string value is refused
  // below.
  if (meta.at_key(kProtocolVersionKey).get(named) != simdjson::SUCCESS || named.is_null()) {
    return fromHeaderAlone();
  }

  std::string_view revision;
  if (named.get(revision) != simdjson::SUCCESS)
    return invalidMeta(fmt::format(kNotText, kProtocolVersionKey));
  if (revision == kProtocolVersion) return RequestEra{Era::Legacy, std::string(revision), std::nullopt};
  if (revision != kModernRevision) return unsupportedVersion(revision);

  RequestEra modern{Era::Modern, std::string(revision), std::nullopt};
  simdjson::dom::element capabilities;
  if (meta.at_key(kClientCapabilitiesKey).get(capabilities) != simdjson::SUCCESS) {
    return invalidMeta(fmt::format(kMissingText, kClientCapabilitiesKey));
  }
  // Only presence and type are checked, so an empty object is enough.
  if (!capabilities.is_object()) return invalidMeta(fmt::format(kNotObjectText, kClientCapabilitiesKey));

  simdjson::dom::element level;
  if (meta.at_key(kLogLevelKey).get(level) == simdjson::SUCCESS && !level.is_null()) {
    std::string_view name;
    if (level.get(name) != simdjson::SUCCESS) return invalidMeta(fmt::format(kNotText, kLogLevelKey));
    auto known = std::find(kLogLevelNames.begin(), kLogLevelNames.end(), name);
    if (known == kLogLevelNames.end()) return invalidMeta(fmt::format(kUnknownLevelText, name));
    modern.logLevel = static_cast<int>(known - kLogLevelNames.begin());
  }
  return modern;
}

}  // namespace mcp
