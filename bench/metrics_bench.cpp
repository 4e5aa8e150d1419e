// What the metrics add to one tool call served over HTTP: its request counted by method, tool and
// outcome with its duration, its turn in and out of the calls in flight, one registry answer with
// its duration and its connection opened and closed; from one thread and from as many as the
// http command's event loops at once, all updating the same series.
#include <benchmark/benchmark.h>

#include <chrono>

#include "metrics/server_metrics.h"

namespace {

void BM_MetricsOfOneToolCall(benchmark::State& state) {
  metrics::ServerMetrics& counted = metrics::serverMetrics();
  const auto took = std::chrono::microseconds(800);
  for (auto _ : state) {
    counted.openConnections.add();
    counted.callsInFlight.add();
    metrics::countRegistryAnswer(200, took);
    counted.callsInFlight.sub();
    metrics::countRequest("tools/call", "searchModules", metrics::Outcome::Ok, took);
    counted.openConnections.sub();
  }
}
BENCHMARK(BM_MetricsOfOneToolCall)->Threads(1)->Threads(8)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  metrics::serverMetrics();
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Registry::process().scrape());
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace
