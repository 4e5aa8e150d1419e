// The program's version values, fixed at build time.
#pragma once

#include <string>
#include <string_view>

namespace version {

extern const std::string_view VersionCore;      // "0.1.0": what the MCP server reports
extern const std::string_view PreReleaseLabel;  // after the first "-" of the raw version; empty here
extern const std::string_view BuildMetadata;    // empty in this build
extern const std::string_view SourceRevision;   // 40 hex digits of the source revision
extern const std::string_view BuildTimestamp;   // build date, RFC 3339 UTC

// VersionCore, then "-" PreReleaseLabel and "+" BuildMetadata when set, with every apostrophe removed.
std::string GetHumanVersion();

// "Version: …\nCommit: …\nBuild Date: …", the root command's version text.
extern const std::string VersionText;

}  // namespace version
