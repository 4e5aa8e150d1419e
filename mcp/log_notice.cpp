/*
 * Maps the logger's levels to the client's numeric severities and back, and renders a log entry as
 * a JSON-RPC notification line. The switch in clientSeverity is the single source of the mapping:
 * the reverse search and the level name on the wire both go through it.
 */
#include "mcp/log_notice.h"

#include "json/writer.h"
#include "mcp/server.h"

namespace mcp {

namespace {
constexpr std::string_view kLogNotification = "notifications/message";
constexpr std::string_view kLoggerName = "corvane-mcp-server";
}  // namespace

int clientSeverity(logging::Level level) {
  switch (level) {
    case logging::Level::Panic:
      return 7;  // emergency
    case logging::Level::Fatal:
      return 5;  // critical
    case logging::Level::Error:
      return 4;
    case logging::Level::Warning:
      return 3;
    case logging::Level::Info:
      return 1;
    case logging::Level::Debug:
    case logging::Level::Trace:
      return 0;
  }
  return 0;
}

logging::Level leastSevereLevelFor(int severity) {
  // Goes from least to most severe and takes the first level that reaches the severity. Severities
  // without a level of their own round up: 2 gives Warning, 6 falls through to Panic. Debug is
  // left out because Trace already covers 0.
  for (logging::Level level : {logging::Level::Trace, logging::Level::Info, logging::Level::Warning,
                               logging::Level::Error, logging::Level::Fatal}) {
    if (clientSeverity(level) >= severity) return level;
  }
  return logging::Level::Panic;
}

std::string logNotificationLine(logging::Level level, std::string_view message) {
  std::string params;
  json::Writer(params)
      .beginObject()
      .key("level")
      .string(kLogLevelNames[clientSeverity(level)])
      .key("logger")
      .string(kLoggerName)
      .key("data")
      .string(message)
      .endObject();
  return notificationLine(kLogNotification, params);
}

}  // namespace mcp
