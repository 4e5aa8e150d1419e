// Drives the built server the way an MCP client does, over its standard streams, against the fake
// registry, and prints a markdown report: start-up time, idle and peak memory, one-at-a-time
// latency per kind of request, and a burst of requests over one pipe.
//
//   session_driver [--requests N] [--closed-loop N] [--startup-runs N] [--large-bytes N]
//                  [--server PATH] [--fake-registry PATH] [--fixtures DIR]
#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/session_measurements.h"
#include "bench/session_processes.h"
#include "bench/session_report.h"
#include "bench/session_scenario.h"
#include "common/result.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace bench {
namespace {

Status run(const Options& options) {
  TemporaryDirectory temporary("corvane-bench");
  if (!temporary.made()) return makeError("cannot make a temporary directory");
  const std::string directory = temporary.path().string();
  // Registry traffic stays on this machine.
  for (const char* name : kProxyVariables) unsetenv(name);
  Result<std::unique_ptr<FakeRegistry>> fake = startFakeRegistry(options, directory);
  if (!fake) return std::move(fake).error();
  setenv("CORVANE_REGISTRY_URL", (*fake)->baseUrl().c_str(), 1);

  Result<StartupFigures> startup = measureStartup(options);
  if (!startup) return wrapError("start-up", std::move(startup).error());
  Result<SessionFigures> session = measureSession(options, directory);
  if (!session) return wrapError("session", std::move(session).error());
  Result<LargeAnswerFigures> large = measureLargeAnswer(options, directory);
  if (!large) return wrapError("large answer", std::move(large).error());
  std::vector<ParallelFigures> parallel;
  for (int calls : {8, 32}) {
    Result<ParallelFigures> figures = measureParallel(options, directory, calls);
    if (!figures) return wrapError("parallel calls", std::move(figures).error());
    parallel.push_back(std::move(*figures));
  }
  printReport(options, *startup, *session, *large, parallel);
  return {};
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a server that died shows up as a failed write
  Result<bench::Options> options = bench::parseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "session_driver: {}\n", options.error().text);
    return 2;
  }
  if (Status done = bench::run(*options); !done) {
    fmt::print(stderr, "session_driver: {}\n", done.error().text);
    return 1;
  }
  return 0;
}
