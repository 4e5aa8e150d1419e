#include "app/init.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "app/server_assembly.h"
#include "common/free_memory.h"
#include "common/limits.h"
#include "common/standard_streams.h"
#include "common/system_error.h"
#include "httpclient/curl_library.h"
#include "log/fatal.h"
#include "log/log_file.h"
#include "log/write_all.h"
#include "mcp/session.h"
#include "version/version.h"

namespace {

constexpr char kProgramName[] = "corvane-mcp-server";
constexpr char kRootShort[] = "Corvane MCP Server";
constexpr char kRootLong[] = "A Corvane MCP server that handles various tools and resources.";
constexpr char kStdioUse[] = "stdio";
constexpr char kStdioShort[] = "Start stdio server";
constexpr char kStdioLong[] =
    "Start a server that communicates via standard input/output streams using JSON-RPC messages.";
constexpr char kLogFileFlag[] = "log-file";
constexpr char kLogFileUsage[] = "Path to log file";
constexpr char kCacheFlag[] = "cache";
constexpr char kCacheUsage[] =
    "Keep registry answers that cannot change: off, memory or redis://HOST:PORT[/DB] (default off, or "
    "CORVANE_CACHE)";
constexpr char kCacheSizeFlag[] = "cache-size";
constexpr char kCacheSizeUsage[] = "Bytes the memory cache may hold, e.g. 256MiB (default 256MiB)";
constexpr std::string_view kBanner = "Orvix Corvane MCP Server running on stdio\n";
constexpr std::string_view kShuttingDown = "shutting down server...";
// How long a stop waits for the session to end: its write grace and a little more.
constexpr auto kStopBound = limits::kStopWriteGrace + std::chrono::milliseconds(500);

}  // namespace

int runStdioCommand(const cli::Invocation& call) {
  Result<cache::CacheSetting> cacheSetting = cacheSettingOf(call.command);
  if (!cacheSetting) return logging::fatalEnd("failed to run stdio server:", cacheSetting.error());
  Result<std::unique_ptr<logging::Logger>> logger = initLogger(call.command.flagValue(kLogFileFlag));
  if (!logger) return logging::fatalEnd("Failed to initialize logger:", logger.error());
  Status served = runStdioServer(**logger, *cacheSetting);
  logger->reset();  // its last entries go out (for a bounded time) before any fatal line
  if (!served) return logging::fatalEnd("failed to run stdio server:", served.error());
  return 0;
}

std::unique_ptr<cli::Command> newRootCommand(cli::Action stdioBody, cli::Action httpBody) {
  auto root = std::make_unique<cli::Command>(kProgramName, kRootShort, kRootLong);
  root->setVersion(version::VersionText, [](const cli::Command& command) {
    return command.shortText() + "\n" + command.versionText() + "\n";
  });
  root->addTextFlag(kLogFileFlag, kLogFileUsage, /*inherited=*/true);

  auto stdio = std::make_unique<cli::Command>(kStdioUse, kStdioShort, kStdioLong);
  addCacheFlags(*stdio);
  stdio->setAction(std::move(stdioBody));
  root->addCommand(std::move(stdio));
  root->addCommand(app::newHttpCommand(std::move(httpBody)));
  return root;
}

int runCommandLine(cli::Command& root, const std::vector<std::string>& args, cli::Io& io) {
  Result<int> status = root.execute(args, io);
  if (!status) {
    io.out.append(status.error().text).append("\n");
    return 1;
  }
  return *status;
}

// Building the command tree opens no descriptor, so the standard ones are still held first here.
int runProgram(cli::Command& root, int argc, char** argv) {
  holdStandardStreams();
  // The time zone is read once here, before any thread starts, so that the local-time conversions
  // of log entries and module listings on several threads at once only ever read it.
  tzset();
  memory::tuneAllocator();
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::Io io;
  int status = runCommandLine(root, args, io);
  // Nowhere left to report a failed write of these texts. The parser's report comes first, so the
  // repeated error line on standard output follows it where both streams share a terminal.
  (void)logging::writeAll(STDERR_FILENO, io.err, "/dev/stderr");
  (void)logging::writeAll(STDOUT_FILENO, io.out, "/dev/stdout");
  return status;
}

Result<std::unique_ptr<logging::Logger>> initLogger(const std::string& logFilePath) {
  if (logFilePath.empty()) return std::make_unique<logging::Logger>(STDERR_FILENO, logging::Level::Info);
  // Kept open until the process ends: the logger never closes its output.
  Result<int> fd = logging::openLogFile(logFilePath);
  if (!fd) return wrapError("failed to open log file", std::move(fd).error());
  return std::make_unique<logging::Logger>(*fd, logging::Level::Debug, logFilePath);
}

void addCacheFlags(cli::Command& command) {
  command.addTextFlag(kCacheFlag, kCacheUsage, /*inherited=*/false);
  command.addTextFlag(kCacheSizeFlag, kCacheSizeUsage, /*inherited=*/false);
}

std::string environmentValue(const char* variable) {
  const char* configured = std::getenv(variable);
  return configured == nullptr ? std::string() : std::string(configured);
}

std::string flagOrEnvironment(const cli::Command& command, const char* flag, const char* variable) {
  if (command.flagChanged(flag)) return command.flagValue(flag);
  return environmentValue(variable);
}

Result<cache::CacheSetting> cacheSettingOf(const cli::Command& command) {
  return cache::parseCacheSetting(flagOrEnvironment(command, kCacheFlag, cache::kCacheVariable),
                                  command.flagValue(kCacheSizeFlag));
}

Status runStdioServer(logging::Logger& logger, const cache::CacheSetting& cacheSetting) {
  StopSignal stop;  // subscribed first: a signal during assembly still stops the run
  Result<app::AssembledServer> assembled = app::assembleServer(logger, cacheSetting);
  if (!assembled) return std::move(assembled).error();
  // Lives until the process ends: handlers hold the client by reference, and a stop signal ends
  // the process without running destructors.
  static app::AssembledServer* const kept = new app::AssembledServer(std::move(*assembled));
  return serverInit(stop, *kept->server, logger);
}

Status serverInit(StopSignal& stop, mcp::ProtocolServer& server, logging::Logger& logger) {
  // A closed standard output must end the run with an error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  mcp::Session transport(server, mcp::loggerDiagnostics(logger), &logger);
  Status sessionResult;
  // Loading libcurl and its libraries takes most of a first tool call's time: begin it as soon as
  // the session reads, beside it, so that call finds it done.
  std::jthread curlLoading;
  auto loadCurl = [&curlLoading] { curlLoading = std::jthread([] { (void)http::loadCurlLibrary(); }); };
  std::promise<void> sessionEnded;
  std::future<void> ended = sessionEnded.get_future();
  std::thread session([&] {
    StopSignal::keepAwayFromThisThread();
    sessionResult = transport.run(stop.token(), mcp::kStandardInput, mcp::kStandardOutput, loadCurl);
    sessionEnded.set_value();
    stop.wake();
  });
  (void)logging::writeAll(STDERR_FILENO, kBanner, "/dev/stderr");

  if (stop.waitForSignalOrWake()) {
    logger.info("{}", kShuttingDown);
    // The session stops its calls and finishes the line it is writing, as long as its reader
    // takes it; past the bound it is not waited for, and exiting without static destructors
    // keeps them from running under its feet.
    (void)ended.wait_for(kStopBound);
    (void)logger.flush();  // bounded: an output nobody reads must not keep the process alive
    std::_Exit(0);
  }
  session.join();
  if (!sessionResult) return wrapError("error running server", std::move(sessionResult).error());
  return {};
}
