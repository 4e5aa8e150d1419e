/*
 * Prints the benchmark's figures to standard output as markdown. The one entry point takes
 * finished measurements and reduces them to nearest-rank percentiles, ratios, differences and a
 * rate, with a formatter that picks the unit of a time by its size. Sample vectors are read in
 * place and never sorted here, so they must arrive in ascending order. The sections are written
 * straight through, from start-up to parallel calls, and a blank line closes each table before
 * more text follows.
 */
#include "bench/session_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

// Nearest-rank percentile of sorted samples.
Micros percentile(const std::vector<Micros>& sorted, double p) {
  // Returned first because the clamp below needs an upper bound of at least 1.
  if (sorted.empty()) return 0;
  // The rank counts from 1 and rounds up, so the result is a measured sample and not an average of
  // two: p90 of 20 samples is rank 18, index 17, and p50 of 5 is ceil(2.5) = 3, index 2.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  // The clamp lifts the rank to 1 for p = 0, whose ceil is 0, so that subtracting 1 does not wrap
  // around.
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

std::string formatMicros(Micros us) {
  // The unit is chosen before rounding: 12,345 prints as 12.3 ms, 1,234 as 1.23 ms and 999 as 999
  // µs, while 9,999 falls in the second case and prints as 10.00 ms.
  if (us >= 10'000) return fmt::format("{:.1f} ms", us / 1000);
  if (us >= 1000) return fmt::format("{:.2f} ms", us / 1000);
  return fmt::format("{:.0f} µs", us);
}

}  // namespace

// startup.runs and the rounds of each parallel figure must be non-empty as well as sorted, since
// front() and back() are read from them as minimum and maximum; percentile alone would accept an
// empty vector.
void printReport(const Options& options, const StartupFigures& startup, const SessionFigures& session,
                 const LargeAnswerFigures& large, const std::vector<ParallelFigures>& parallel,
                 const std::vector<FloorFigures>& floor) {
  fmt::print("### Start-up and memory\n\n");
  fmt::print("| Figure | Value | Target |\n|---|---|---|\n");
  fmt::print("| start to initialize reply, median of {} runs | {} (min {}, p90 {}) | < 10 ms |\n",
             startup.runs.size(), formatMicros(percentile(startup.runs, 50)),
             formatMicros(startup.runs.front()), formatMicros(percentile(startup.runs, 90)));
  fmt::print("| first tool call of each of those runs ({}), median | {} (p90 {}) | |\n", kFirstCallKind.name,
             formatMicros(percentile(startup.firstCall, 50)),
             formatMicros(percentile(startup.firstCall, 90)));
  // Converting to milliseconds first keeps the printed number true to its label, whatever unit the
  // constant is declared in.
  fmt::print("| first tool call {} ms after initialize was answered, median | {} (p90 {}) | |\n",
             std::chrono::milliseconds(kFirstCallPause).count(),
             formatMicros(percentile(startup.firstCallAfterPause, 50)),
             formatMicros(percentile(startup.firstCallAfterPause, 90)));
  // The kernel's kB are units of 1024 bytes, so one division gives MiB: 10,240 becomes 10.0.
  auto mib = [](long kilobytes) { return static_cast<double>(kilobytes) / 1024; };
  fmt::print(
      "| resident memory when idle (VmRSS 200 ms after initialize; RssAnon, its own memory) | {:.1f} MiB "
      "({:.1f} MiB) | < 10 MB |\n",
      mib(startup.idleRssKb), mib(startup.idleRssAnonKb));
  fmt::print("| resident memory after the session below (VmRSS) | {:.1f} MiB | |\n", mib(session.rssAfterKb));
  // The ratios go back to bytes before dividing. With an answer of 20,000,000 bytes, a peak of
  // 58,594 kB is 60,000,256 bytes, or 3.00 times the answer; with 9,766 kB before the call, the
  // call's own share is 48,828 kB, or 2.50 times.
  fmt::print(
      "| peak memory serving a registry answer of {} bytes (VmHWM; {:.1f} MiB before the call) | {:.1f} MiB "
      "= {:.2f} × the answer; the call's own: {:.2f} × | < 4 × |\n",
      options.largeBytes, mib(large.hwmBeforeKb), mib(large.hwmAfterKb),
      static_cast<double>(large.hwmAfterKb) * 1024 / static_cast<double>(options.largeBytes),
      static_cast<double>(large.hwmAfterKb - large.hwmBeforeKb) * 1024 /
          static_cast<double>(options.largeBytes));
  fmt::print("| resident memory 200 ms after that call (VmRSS; RssAnon) | {:.1f} MiB ({:.1f} MiB) | |\n",
             mib(large.rssAfterKb), mib(large.rssAnonAfterKb));
  fmt::print("| that getProviderDocs call, request to its reply of {} bytes | {} | |\n\n", large.replyBytes,
             formatMicros(large.callTime));

  fmt::print("### Server code per call above the floor\n\n");
  fmt::print(
      "The same calls closed-loop through the server and through the relay (`bench/relay.cpp`: reads "
      "the line, makes the same registry requests with the same libcurl, writes a fixed reply), "
      "{} of each, in turns. On a shared machine the medians move with the neighbours' load; the "
      "tenth percentiles, the calls that ran undisturbed, show the server's own cost more steadily.\n\n",
      options.closedLoop);
  fmt::print(
      "| Call | Server p50 | Relay p50 | Above the floor (p50) | Above the floor (p10) |\n"
      "|---|---|---|---|---|\n");
  for (const FloorFigures& figures : floor) {
    Micros server = percentile(figures.server, 50), relay = percentile(figures.relay, 50);
    Micros quickServer = percentile(figures.server, 10), quickRelay = percentile(figures.relay, 10);
    // These are differences of two percentiles, not percentiles of paired differences: medians of
    // 850 and 700 µs give 150.0 µs, and a relay that happened to be slower gives a negative
    // number. They stay in µs at any size, so the rows compare directly.
    fmt::print("| {} | {} | {} | {:.1f} µs | {:.1f} µs |\n", figures.kind, formatMicros(server),
               formatMicros(relay), server - relay, quickServer - quickRelay);
  }
  fmt::print("\n");

  fmt::print("### Session: {} requests in one burst over one pipe\n\n", session.burstRequests);
  // Fixed text that nothing here checks: the caller must have verified the replies before printing
  // the report.
  fmt::print("Every reply arrived once, each a success equal to the closed-loop reply of its kind.\n\n");
  // burstWall is in microseconds, so dividing by 1e6 gives seconds: 10,000 requests in 2,500,000
  // µs print as 4000 calls per second.
  fmt::print("Throughput: {:.0f} calls per second ({} requests in {}).\n\n",
             static_cast<double>(session.burstRequests) / (session.burstWall / 1e6), session.burstRequests,
             formatMicros(session.burstWall));
  fmt::print(
      "| Kind | Requests in the burst | Burst p50 | Burst p99 | Closed loop p50 | Closed loop p99 |\n");
  fmt::print("|---|---|---|---|---|---|\n");
  // session.kinds runs parallel to kKinds: entry k must hold the samples of the kind named at k,
  // or the rows carry the wrong names.
  for (size_t k = 0; k < kKindCount; ++k) {
    const KindFigures& kind = session.kinds[k];
    fmt::print("| {} | {} | {} | {} | {} | {} |\n", kKinds[k].name, kind.burst.size(),
               formatMicros(percentile(kind.burst, 50)), formatMicros(percentile(kind.burst, 99)),
               formatMicros(percentile(kind.closedLoop, 50)), formatMicros(percentile(kind.closedLoop, 99)));
  }
  // The warm-up count is worked out again here and must match what the driver ran: 300 gives 30,
  // and a value below 10 gives 1 because the integer division reaches 0.
  fmt::print("\nClosed loop: {} requests per kind, one at a time, after {} of warm-up.\n", options.closedLoop,
             std::max(1L, options.closedLoop / 10));

  fmt::print("\n### Parallel tool calls against a registry answering after {} ms\n\n", kSlowDocDelayMs);
  fmt::print("| getProviderDocs calls sent at once | Rounds | Median | p90 | Max |\n|---|---|---|---|---|\n");
  for (const ParallelFigures& figures : parallel) {
    fmt::print("| {} | {} | {} | {} | {} |\n", figures.calls, figures.rounds.size(),
               formatMicros(percentile(figures.rounds, 50)), formatMicros(percentile(figures.rounds, 90)),
               formatMicros(figures.rounds.back()));
  }
  // The 16 is literal text, so a change in how many calls the session runs at once has to be
  // repeated here.
  fmt::print(
      "\nA round runs from writing all its requests to reading the last reply; the session runs 16 at "
      "once.\n");
}

}  // namespace bench
