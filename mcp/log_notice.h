// Log entries as the client sees them: MCP severities and notifications/message lines.
#pragma once

#include <string>
#include <string_view>

#include "log/logger.h"

namespace mcp {

// The MCP severity (index into kLogLevelNames) of a logger level.
int clientSeverity(logging::Level level);

// The least severe logger level a client at `severity` receives.
logging::Level leastSevereLevelFor(int severity);

// {"jsonrpc":"2.0","method":"notifications/message","params":{"level":…,"logger":…,"data":…}}
std::string logNotificationLine(logging::Level level, std::string_view message);

}  // namespace mcp
