// Process entry of corvane-mcp-server.
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "app/init.h"
#include "common/standard_streams.h"
#include "log/fatal.h"
#include "log/write_all.h"

namespace {

// The stdio command: only protocol lines may reach standard output from here on.
int runStdioCommand(const cli::Invocation& call) {
  Result<std::unique_ptr<logging::Logger>> logger = initLogger(call.command.flagValue("log-file"));
  if (!logger) return logging::fatalEnd("Failed to initialize logger:", logger.error());
  Status served = runStdioServer(**logger);
  logger->reset();  // its last entries go out (for a bounded time) before any fatal line
  if (!served) return logging::fatalEnd("failed to run stdio server:", served.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardStreams();
  // The time zone is read once here, before any thread starts, so that the local-time conversions
  // of log entries and module listings on several threads at once only ever read it.
  tzset();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::unique_ptr<cli::Command> root = newRootCommand(runStdioCommand);
  cli::Io io;
  int status = runCommandLine(*root, args, io);
  // Nowhere left to report a failed write of these texts. The parser's report comes first, so the
  // repeated error line on standard output follows it where both streams share a terminal.
  (void)logging::writeAll(STDERR_FILENO, io.err, "/dev/stderr");
  (void)logging::writeAll(STDOUT_FILENO, io.out, "/dev/stdout");
  return status;
}
