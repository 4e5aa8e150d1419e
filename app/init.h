// Start-up of corvane-mcp-server: the command tree, the logger and the stdio server run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/http_command.h"
#include "app/stop_signal.h"
#include "cache/cache_setting.h"
#include "cli/command.h"
#include "common/result.h"
#include "log/logger.h"
#include "mcp/server.h"

// The stdio command: the logger that --log-file names, then the stdio server until it ends. Only
// protocol lines may reach standard output from here on.
int runStdioCommand(const cli::Invocation& call);

// The root command with its version text and inherited --log-file flag, the stdio sub-command
// running `stdioBody` and the http sub-command running `httpBody` (tests pass stand-ins).
std::unique_ptr<cli::Command> newRootCommand(cli::Action stdioBody = runStdioCommand,
                                             cli::Action httpBody = app::runHttpCommand);

// The process around the command line: the standard descriptors held and the time zone read
// before anything else happens, then argv run on `root` and the texts it collected written to
// standard error and standard output. Returns the exit status.
int runProgram(cli::Command& root, int argc, char** argv);

// Parses `args` (the words after the program name) and runs the chosen command. Parser texts
// are collected in `io`; a command-line error is also repeated alone on a line of io.out.
// Returns the exit status.
int runCommandLine(cli::Command& root, const std::vector<std::string>& args, cli::Io& io);

// A logger to standard error at info level when `logFilePath` is empty; otherwise one appending
// to that file (created with mode 0666 before the umask) at debug level.
Result<std::unique_ptr<logging::Logger>> initLogger(const std::string& logFilePath);

// The environment variable's value, empty when unset.
std::string environmentValue(const char* variable);

// The value of `flag` when it was given, else that of the environment variable (empty when unset).
std::string flagOrEnvironment(const cli::Command& command, const char* flag, const char* variable);

// Adds --cache and --cache-size to a serving command.
void addCacheFlags(cli::Command& command);

// The cache the command line asks for: --cache, else CORVANE_CACHE, else off; and --cache-size.
Result<cache::CacheSetting> cacheSettingOf(const cli::Command& command);

// Serves MCP over the standard streams until the input ends or a stop signal arrives.
Status runStdioServer(logging::Logger& logger, const cache::CacheSetting& cacheSetting = {});

// Runs the session on the standard streams and writes the banner. Returns when the session ends
// (its error wrapped as "error running server"); on a stop signal it logs "shutting down server..."
// and ends the process with status 0 at once, without waiting for the session.
Status serverInit(StopSignal& stop, mcp::ProtocolServer& server, logging::Logger& logger);
