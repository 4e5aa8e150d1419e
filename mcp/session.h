// One MCP client over a line transport, on an event loop of its own: parses each message, answers
// the quick ones at once and serves tool calls and resource reads side by side (up to a bound,
// more waiting their turn), writing each reply whole as soon as it is ready (so replies may leave
// in another order than their requests came).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "common/limits.h"
#include "common/result.h"
#include "log/logger.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace mcp {

// Receives the session's diagnostic messages. Called from the session's loop.
using DiagnosticLog = std::function<void(std::string_view message)>;

// Routes diagnostics into the logger at info level: "stdioserver" directly followed by the message,
// one entry per line (pieces over 65536 bytes cut), trailing CR and LF stripped.
DiagnosticLog loggerDiagnostics(logging::Logger& logger);

struct SessionLimits {
  std::size_t maxInFlight = limits::kMaxRequestsInFlight;
  std::size_t maxWaiting = limits::kMaxWaitingCalls;
  // After the end of input, how long the calls in flight may take to be answered.
  std::chrono::milliseconds endOfInputGrace = limits::kEndOfInputGrace;
  // After a stop, how long a reply being written may go without a byte taken by the reader.
  std::chrono::milliseconds stopWriteGrace = limits::kStopWriteGrace;
};

// Thread contract: run() once, from one thread, which runs the session's loop.
class Session {
 public:
  // With `forwardedLog`, the log entries at the level a client chooses with logging/setLevel go
  // to that client as notifications/message while the session runs (never those of a request of
  // the 2026-07-28 revision, which asks for its own in its _meta).
  Session(ProtocolServer& server, DiagnosticLog diagnostics, logging::Logger* forwardedLog = nullptr,
          SessionLimits limits = {});

  // Serves until end of input (success once the calls in flight are answered, or stopped when the
  // grace runs out), a read or write failure (its error) or a stop request (every call stopped,
  // unanswered; the line being written finished; then "context canceled"). `started` is called
  // once, on the session's thread, when reading begins.
  Status run(std::stop_token stop, Stream input, Stream output, const std::function<void()>& started = {});

 private:
  struct Run;
  ProtocolServer& server_;
  DiagnosticLog diagnostics_;
  logging::Logger* forwardedLog_;
  SessionLimits limits_;
};

}  // namespace mcp
