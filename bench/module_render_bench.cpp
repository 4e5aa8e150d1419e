// Decoding and rendering of the two module answers at sizes a busy registry gives: a module
// version with 200 inputs and a search answer with 100 modules.
#include <benchmark/benchmark.h>

#include <string>

#include "json/decode.h"
#include "registry/module_records.h"
#include "render/module_text.h"
#include "tests/module_fixtures.h"

namespace {

void BM_ModuleDetails200Inputs(benchmark::State& state) {
  // Done before the loop, as is building the body, so neither is timed.
  setenv("TZ", "UTC", 1);
  const std::string body = module_fixtures::largeModuleVersion(200);
  for (auto _ : state) {
    Result<registry::CorvaneModuleVersionDetails> module =
        json::decodeRecord<registry::CorvaneModuleVersionDetails>(body);
    if (!module) state.SkipWithError(module.error().text.c_str());
    std::string text;
    // SkipWithError records the failure but does not leave the loop body, so this check keeps a
    // failed decode from being dereferenced.
    if (module) render::renderModuleDetails(text, *module);
    benchmark::DoNotOptimize(text);
  }
  // Throughput counts the JSON decoded, not the text rendered.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ModuleDetails200Inputs)->Unit(benchmark::kMicrosecond);

void BM_ModuleSearch100Modules(benchmark::State& state) {
  // One hour ahead of UTC, two from the last Sunday of March to the last Sunday of October. The
  // rule is spelled out, so no zone database is needed, and it replaces any TZ the other benchmark
  // left in this process.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  const std::string body = module_fixtures::largeModuleSearch(100);
  for (auto _ : state) {
    Result<json::Parsed<registry::CorvaneModules>> modules =
        json::decodeParsed<registry::CorvaneModules>(body);
    if (!modules) state.SkipWithError(modules.error().text.c_str());
    std::string text;
    if (modules) render::renderModuleSearch(text, (*modules)->modules, "vpc", render::localZoneName);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ModuleSearch100Modules)->Unit(benchmark::kMicrosecond);

}  // namespace
