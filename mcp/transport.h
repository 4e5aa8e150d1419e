// The stdio transport: one JSON-RPC message per line in, one reply line out.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "log/logger.h"
#include "mcp/server.h"

namespace mcp {

// A file descriptor and the name its errors carry ("read /dev/stdin: …").
struct Stream {
  int fd;
  std::string_view name;
};

constexpr Stream kStandardInput{0, "/dev/stdin"};
constexpr Stream kStandardOutput{1, "/dev/stdout"};

// Receives the transport's diagnostic messages.
using DiagnosticLog = std::function<void(std::string_view message)>;

// Routes diagnostics into the logger at info level: "stdioserver" directly followed by the message,
// one entry per line (pieces over 65536 bytes cut), trailing CR and LF stripped.
DiagnosticLog loggerDiagnostics(logging::Logger& logger);

class StdioTransport {
 public:
  StdioTransport(ProtocolServer& server, DiagnosticLog diagnostics);

  // Serves the session until end of input (success), a read or write failure (its error) or a stop
  // request (checked between messages).
  Status run(std::stop_token stop, Stream input, Stream output);

 private:
  Status handleLine(const RequestContext& context, std::string_view line, Stream output);
  Status writeLine(std::string line, Stream output);
  void writeNotifications(SessionRecord& session, Stream output);

  ProtocolServer& server_;
  DiagnosticLog diagnostics_;
  std::mutex writeMutex_;  // one reply or notification line at a time
};

}  // namespace mcp
