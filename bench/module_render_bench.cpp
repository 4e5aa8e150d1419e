// Decoding and rendering of the two module answers at sizes a busy registry gives: a module
// version with 200 inputs and a search answer with 100 modules.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/quillon/cvregistry/utils.h"
#include "tests/module_fixtures.h"

namespace {

void BM_ModuleDetails200Inputs(benchmark::State& state) {
  setenv("TZ", "UTC", 1);
  const std::string body = module_fixtures::largeModuleVersion(200);
  for (auto _ : state) {
    Result<std::string> text = cvregistry::UnmarshalModuleSingular(body);
    if (!text) state.SkipWithError(text.error().text.c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ModuleDetails200Inputs)->Unit(benchmark::kMicrosecond);

void BM_ModuleSearch100Modules(benchmark::State& state) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  const std::string body = module_fixtures::largeModuleSearch(100);
  for (auto _ : state) {
    Result<std::string> text = cvregistry::UnmarshalCVModulePlural(body, "vpc");
    if (!text) state.SkipWithError(text.error().text.c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ModuleSearch100Modules)->Unit(benchmark::kMicrosecond);

}  // namespace
