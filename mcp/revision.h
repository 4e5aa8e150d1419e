// The two eras a request may be served in: the legacy one negotiated with initialize, and the
// stateless 2026-07-28 revision, where each request names its revision in params._meta.
#pragma once

#include <simdjson.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/catalogue.h"
#include "mcp/rpc_error.h"

namespace mcp {

// What initialize answers with.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kModernRevision = "2026-07-28";

// Revisions a client negotiates with initialize. A request naming one of them in _meta stays in
// the legacy era: those revisions never read the key, so such a request was always served so.
inline constexpr std::array<std::string_view, 4> kLegacyRevisions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                     "2025-11-25"};

// server/discover's supportedVersions and the "supported" list of UnsupportedProtocolVersionError.
inline constexpr std::array<std::string_view, 2> kSupportedVersions = {kModernRevision, kProtocolVersion};

inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kLogLevelKey = "io.modelcontextprotocol/logLevel";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

struct RequestEra {
  Era era = Era::Legacy;
  std::string revision;         // as named in _meta; empty when none is named
  std::optional<int> logLevel;  // index into kLogLevelNames, modern era only
};

// The era of one request, decided from its params._meta alone: UnsupportedProtocolVersionError
// (-32022) for a revision neither era knows, -32602 for a modern request without its required
// _meta members or with an unknown log level.
RpcResult<RequestEra> requestEra(simdjson::dom::element message);

}  // namespace mcp
