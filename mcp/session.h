// One MCP client over a line transport: parses each message, answers the quick ones at once and
// runs tool calls and resource reads on a bounded pool of workers, writing each reply whole as soon
// as it is ready (so replies may leave in another order than their requests came).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "common/result.h"
#include "log/logger.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace mcp {

// Receives the session's diagnostic messages. Called from the reader and from the workers.
using DiagnosticLog = std::function<void(std::string_view message)>;

// Routes diagnostics into the logger at info level: "stdioserver" directly followed by the message,
// one entry per line (pieces over 65536 bytes cut), trailing CR and LF stripped.
DiagnosticLog loggerDiagnostics(logging::Logger& logger);

// Thread contract: run() once, from one thread; the session uses its own workers inside it.
class Session {
 public:
  // With `forwardedLog`, the log entries at the level a client chooses with logging/setLevel go
  // to that client as notifications/message while the session runs.
  Session(ProtocolServer& server, DiagnosticLog diagnostics, logging::Logger* forwardedLog = nullptr,
          std::size_t maxInFlight = limits::kMaxRequestsInFlight);

  // Serves until end of input (success, once every request in flight is answered), a read or write
  // failure (its error) or a stop request (checked between messages). `started` is called once,
  // on the reading thread, when the session's own threads run and reading begins: a library
  // loaded from there no longer holds up their creation (the loader blocks new threads).
  Status run(std::stop_token stop, Stream input, Stream output, const std::function<void()>& started = {});

 private:
  struct Run;
  Status handleLine(Run& run, std::string_view line);
  void recordWriteFailure(Run& run, Error error);
  void forwardLogs(const std::shared_ptr<SessionRecord>& record);

  ProtocolServer& server_;
  DiagnosticLog diagnostics_;
  logging::Logger* forwardedLog_;
  std::size_t maxInFlight_;
};

}  // namespace mcp
