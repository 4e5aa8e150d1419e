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

// The revisions served, one list for server/discover's supportedVersions, the "supported" list of
// UnsupportedProtocolVersionError and what MCP-Protocol-Version may name.
inline constexpr std::array<std::string_view, 2> kSupportedVersions = {kModernRevision, kProtocolVersion};

// Revisions a client may have asked initialize for (which answers 2024-11-05 to all of them) and
// still send in MCP-Protocol-Version: accepted there on a legacy request, not served when _meta names
// them, since only the 2026-07-28 revision defines that key.
inline constexpr std::array<std::string_view, 3> kNegotiatedRevisions = {"2025-03-26", "2025-06-18",
                                                                         "2025-11-25"};

inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kLogLevelKey = "io.modelcontextprotocol/logLevel";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

struct RequestEra {
  Era era = Era::Legacy;
  std::string revision;         // as named in _meta; empty when none is named
  std::optional<int> logLevel;  // index into kLogLevelNames, modern era only
};

// The era of one request, decided from its params._meta and, over HTTP, its MCP-Protocol-Version
// (`header`, which the caller has already found to agree with any revision _meta names):
// UnsupportedProtocolVersionError (-32022) for a revision not in kSupportedVersions, -32602 for a
// modern request (by _meta or header) without its required _meta members or with an unknown log
// level.
RpcResult<RequestEra> requestEra(simdjson::dom::element message,
                                 std::optional<std::string_view> header = std::nullopt);

// UnsupportedProtocolVersionError for `requested`, listing kSupportedVersions.
RpcError unsupportedVersion(std::string_view requested);

}  // namespace mcp
