// Registry record decoding: the first byte picks the record ('A' the first of kRecordDecoders, 'B' the
// next, any byte picks one), the rest is the response body. Beyond the decoding itself, the module
// records go through their renderers, which must succeed exactly when the body decodes.
#pragma once

#include <array>

#include "fuzz/check.h"
#include "pkg/quillon/cvregistry/records.h"
#include "pkg/quillon/cvregistry/utils.h"

namespace fuzz {

namespace detail {

template <class Record>
Status decodesOrFails(std::string_view body) {
  Result<Record> record = json::decodeRecord<Record>(body);
  FUZZ_CHECK(record || !record.error().message().empty(), "decoding failed without a message");
  return {};
}

inline Status moduleSearchRendering(std::string_view body) {
  Result<cvregistry::CorvaneModules> record = json::decodeRecord<cvregistry::CorvaneModules>(body);
  Result<std::string> text = cvregistry::UnmarshalCVModulePlural(body, "fuzz");
  const bool renderable = record && !record->modules.empty();
  FUZZ_CHECK(text.ok() == renderable, "module search: decoding {}, rendering {}",
             record ? "succeeds" : record.error().message(), text ? "succeeds" : text.error().message());
  return {};
}

inline Status moduleDetailsRendering(std::string_view body) {
  Result<cvregistry::CorvaneModuleVersionDetails> record =
      json::decodeRecord<cvregistry::CorvaneModuleVersionDetails>(body);
  Result<std::string> text = cvregistry::UnmarshalModuleSingular(body);
  FUZZ_CHECK(text.ok() == record.ok(), "module details: decoding {}, rendering {}",
             record ? "succeeds" : record.error().message(), text ? "succeeds" : text.error().message());
  return {};
}

// The document index filtered the way resolveProviderDocID filters it, for the first document's slug.
inline Status providerDocsListing(std::string_view body) {
  Result<cvregistry::ProviderDocs> record = json::decodeRecord<cvregistry::ProviderDocs>(body);
  if (!record || record->docs.empty()) return {};
  const cvregistry::ProviderDoc& first = record->docs.front();
  std::string out;
  size_t listed =
      cvregistry::appendMatchingProviderDocs(out, record->docs, record->name, first.category, first.slug);
  size_t candidates = 0;
  for (const cvregistry::ProviderDoc& doc : record->docs)
    candidates += doc.language == "cvl" && doc.category == first.category;
  FUZZ_CHECK(listed <= candidates, "{} documents listed out of {} candidates", listed, candidates);
  FUZZ_CHECK((listed == 0) == out.empty(), "{} documents listed as {} bytes", listed, out.size());
  return {};
}

inline constexpr std::array<Target, 20> kRecordDecoders{
    decodesOrFails<cvregistry::ProviderList>,
    decodesOrFails<cvregistry::ProviderVersionList>,
    decodesOrFails<cvregistry::ProviderVersionLatest>,
    decodesOrFails<cvregistry::ProviderDocs>,
    decodesOrFails<cvregistry::ProviderDoc>,
    decodesOrFails<cvregistry::ProviderDocData>,
    decodesOrFails<cvregistry::ProviderOverviewStruct>,
    decodesOrFails<cvregistry::Page<cvregistry::ProviderDocData>>,
    decodesOrFails<cvregistry::ProviderResourceDetails>,
    decodesOrFails<cvregistry::CorvaneModules>,
    decodesOrFails<cvregistry::CorvaneModuleVersionDetails>,
    decodesOrFails<cvregistry::ModulePart>,
    decodesOrFails<cvregistry::ModuleInput>,
    decodesOrFails<cvregistry::ModuleOutput>,
    decodesOrFails<cvregistry::ModuleDependency>,
    decodesOrFails<cvregistry::ModuleProviderDependency>,
    decodesOrFails<cvregistry::ModuleResource>,
    moduleSearchRendering,
    moduleDetailsRendering,
    providerDocsListing,
};

}  // namespace detail

inline Status registryRecordDecoding(std::string_view input) {
  if (input.empty()) return {};
  size_t pick = static_cast<unsigned char>(input[0] - 'A') % detail::kRecordDecoders.size();
  return detail::kRecordDecoders[pick](input.substr(1));
}

}  // namespace fuzz
