// Decoding and rendering of the two module answers at sizes a busy registry gives: a module
// version with 200 inputs and a search answer with 100 modules.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "json/decode.h"
#include "registry/module_records.h"
#include "render/module_text.h"

namespace {

// Inputs cycle through every kind of default: none, null, text, booleans, numbers in plain and
// exponent form, lists and nested maps.
std::string moduleVersionBody(int inputs) {
  static constexpr const char* kDefaults[] = {"",
                                              R"(,"default":null)",
                                              R"(,"default":"eu-central-1")",
                                              R"(,"default":true)",
                                              R"(,"default":3)",
                                              R"(,"default":1234567)",
                                              R"(,"default":["a","b","c"])",
                                              R"(,"default":{"b":2,"a":"x","c":{"d":[1,2.5]}})"};
  std::string body = R"({"id":"quillon/vpc/aws/5.1.0","namespace":"quillon","name":"vpc","version":"5.1.0",)"
                     R"("provider":"aws","description":"Corvane module which creates VPC resources",)"
                     R"("source":"https://example.com/quillon/vpc","published_at":"2024-03-01T10:20:30Z",)"
                     R"("downloads":98765432100,"verified":true,"root":{"inputs":[)";
  for (int i = 0; i < inputs; ++i) {
    if (i > 0) body.push_back(',');
    fmt::format_to(std::back_inserter(body),
                   R"({{"name":"input_{}","type":"string","description":"Input number {} of the module")"
                   R"({},"required":{}}})",
                   i, i, kDefaults[i % std::size(kDefaults)], i % 5 == 0);
  }
  body += R"(],"outputs":[)";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) body.push_back(',');
    fmt::format_to(std::back_inserter(body), R"({{"name":"output_{}","description":"Output {}"}})", i, i);
  }
  body += R"(],"provider_dependencies":[{"name":"aws","namespace":"quillon","source":"quillon/aws",)"
          R"("version":">= 5.0"}]},"examples":[)";
  for (int i = 0; i < 5; ++i) {
    if (i > 0) body.push_back(',');
    fmt::format_to(std::back_inserter(body), R"({{"name":"example_{}","readme":"# Example {}\n\nRun it."}})",
                   i, i);
  }
  body += "]}";
  return body;
}

std::string searchBody(int modules) {
  static constexpr const char* kTimes[] = {"2024-03-01T10:20:30.123Z", "2023-07-14T09:00:00+02:00",
                                           "2023-01-10T18:45:00.5-05:00"};
  std::string body = R"({"meta":{"limit":100,"current_offset":0,"next_offset":100},"modules":[)";
  unsigned seed = 12345;
  for (int i = 0; i < modules; ++i) {
    if (i > 0) body.push_back(',');
    seed = seed * 1103515245u + 12345u;
    fmt::format_to(
        std::back_inserter(body),
        R"({{"id":"ns{}/module-{}/aws/1.{}.0","owner":"owner","namespace":"ns{}","name":"module-{}",)"
        R"("version":"1.{}.0","provider":"aws","description":"Module {} for the search benchmark",)"
        R"("source":"https://example.com/ns{}/module-{}","tag":"v1.{}.0","published_at":"{}",)"
        R"("downloads":{},"verified":{}}})",
        i, i, i, i, i, i, i, i, i, i, kTimes[i % std::size(kTimes)], seed % 1000000, i % 3 == 0);
  }
  body += "]}";
  return body;
}

void BM_ModuleDetails200Inputs(benchmark::State& state) {
  setenv("TZ", "UTC", 1);
  const std::string body = moduleVersionBody(200);
  for (auto _ : state) {
    Result<registry::CorvaneModuleVersionDetails> module =
        json::decodeRecord<registry::CorvaneModuleVersionDetails>(body);
    if (!module) state.SkipWithError(module.error().text.c_str());
    std::string text;
    if (module) render::renderModuleDetails(text, *module);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ModuleDetails200Inputs)->Unit(benchmark::kMicrosecond);

void BM_ModuleSearch100Modules(benchmark::State& state) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  const std::string body = searchBody(100);
  for (auto _ : state) {
    Result<registry::CorvaneModules> modules = json::decodeRecord<registry::CorvaneModules>(body);
    if (!modules) state.SkipWithError(modules.error().text.c_str());
    std::string text;
    if (modules) render::renderModuleSearch(text, modules->modules, "vpc", render::localZoneName);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ModuleSearch100Modules)->Unit(benchmark::kMicrosecond);

}  // namespace
