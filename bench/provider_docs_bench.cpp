// resolveProviderDocID's v1 path without the network: decode a big provider's document index,
// filter it by category, language and slug, and render the listing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "json/decode.h"
#include "json/document.h"
#include "registry/provider_records.h"
#include "render/provider_docs.h"
#include "tests/provider_fixtures.h"

namespace {

void listMatchingDocs(benchmark::State& state, std::string_view serviceSlug) {
  const std::string body =
      provider_fixtures::largeProviderDocsIndex("bigcloud", static_cast<size_t>(state.range(0)));
  size_t listed = 0;
  for (auto _ : state) {
    Result<json::Parsed<registry::ProviderDocs>> index = json::decodeParsed<registry::ProviderDocs>(body);
    if (!index) {
      state.SkipWithError(index.error().text.c_str());
      return;
    }
    std::string text;
    render::appendProviderDocsHeader(text, "resources", "quillon", "bigcloud", "5.31.0");
    listed = render::appendMatchingProviderDocs(text, (*index)->docs, "bigcloud", "resources", serviceSlug);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["listed"] = static_cast<double>(listed);
}

// A typical query: one service and kind, a few dozen matches.
void BM_ProviderDocsListingTypicalSlug(benchmark::State& state) {
  listMatchingDocs(state, "compute_instance");
}
// The provider's own name matches every candidate through the joined "name_slug" form.
void BM_ProviderDocsListingEveryDocMatches(benchmark::State& state) { listMatchingDocs(state, "bigcloud"); }

// The parts of one listing apart: the parse alone, and the decoding of the parsed index alone.
void BM_ProviderDocsParseOnly(benchmark::State& state) {
  const std::string body =
      provider_fixtures::largeProviderDocsIndex("bigcloud", static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Result<json::Document> document = json::Document::parse(body);
    benchmark::DoNotOptimize(document);
  }
}
void BM_ProviderDocsDecodeOnly(benchmark::State& state) {
  const std::string body =
      provider_fixtures::largeProviderDocsIndex("bigcloud", static_cast<size_t>(state.range(0)));
  Result<json::Document> document = json::Document::parse(body);
  for (auto _ : state) {
    Result<registry::ProviderDocs> index = json::decodeElement<registry::ProviderDocs>(document->root());
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_ProviderDocsParseOnly)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProviderDocsDecodeOnly)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProviderDocsListingTypicalSlug)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProviderDocsListingEveryDocMatches)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
