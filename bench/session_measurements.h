// The driver's measurements of the server binary, each on a server of its own.
#pragma once

#include <string>
#include <vector>

#include "bench/session_scenario.h"
#include "common/result.h"

namespace bench {

using Micros = double;

struct StartupFigures {
  std::vector<Micros> runs;       // sorted
  std::vector<Micros> firstCall;  // sorted
  long idleRssKb = 0;
};

struct KindFigures {
  std::vector<Micros> closedLoop;  // sorted
  std::vector<Micros> burst;       // sorted
};

struct SessionFigures {
  std::vector<KindFigures> kinds = std::vector<KindFigures>(kKindCount);
  Micros burstWall = 0;
  long burstRequests = 0;
  long rssAfterKb = 0;
};

struct LargeAnswerFigures {
  long hwmBeforeKb = 0;
  long hwmAfterKb = 0;
  Micros callTime = 0;
  size_t replyBytes = 0;
};

struct ParallelFigures {
  int calls = 0;
  std::vector<Micros> rounds;  // sorted: from the first request written to the last reply read
};

// Start to initialize reply, many times over, and the first tool call after it, which also loads
// the HTTP library and opens the registry connection; once, the resident size of an idle server.
Result<StartupFigures> measureStartup(const Options& options);

// One server: closed loop per kind (also recording each kind's reference reply), then the burst.
Result<SessionFigures> measureSession(const Options& options, const std::string& directory);

// getProviderDocs of a document whose registry answer is options.largeBytes long.
Result<LargeAnswerFigures> measureLargeAnswer(const Options& options, const std::string& directory);

// Rounds of `calls` getProviderDocs sent at once, each answered by the fake after 20 ms.
Result<ParallelFigures> measureParallel(const Options& options, const std::string& directory, int calls);

}  // namespace bench
