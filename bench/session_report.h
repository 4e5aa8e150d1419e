// The driver's markdown report of its measurements.
#pragma once

#include <vector>

#include "bench/session_measurements.h"

namespace bench {

void printReport(const Options& options, const StartupFigures& startup, const SessionFigures& session,
                 const LargeAnswerFigures& large, const std::vector<ParallelFigures>& parallel);

}  // namespace bench
