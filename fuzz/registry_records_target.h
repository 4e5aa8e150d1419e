// Registry record decoding: the first byte picks the record ('A' the first of kRecordDecoders, 'B' the
// next, any byte picks one), the rest is the response body. Beyond the decoding itself, the decoded
// module records go through their renderers.
#pragma once

#include <array>

#include "fuzz/check.h"
#include "registry/module_records.h"
#include "registry/provider_records.h"
#include "render/module_text.h"
#include "render/provider_docs.h"

namespace fuzz {

namespace detail {

// Passes whether or not the body decodes: malformed input is an expected outcome, and the one
// thing checked is that a failed decoding carries a non-empty message.
template <class Record>
Status decodesOrFails(std::string_view body) {
  // Records for which viewsDocument holds go through decodeParsed, which is given a std::string
  // copy of the body; the others decode from the view itself.
  if constexpr (json::viewsDocument<Record>) {
    Result<json::Parsed<Record>> record = json::decodeParsed<Record>(std::string(body));
    FUZZ_CHECK(record || !record.error().message().empty(), "decoding failed without a message");
  } else {
    Result<Record> record = json::decodeRecord<Record>(body);
    FUZZ_CHECK(record || !record.error().message().empty(), "decoding failed without a message");
  }
  return {};
}

inline Status moduleSearchRendering(std::string_view body) {
  Result<json::Parsed<registry::CorvaneModules>> record =
      json::decodeParsed<registry::CorvaneModules>(std::string(body));
  // A body that does not decode ends the run as a success; the decodesOrFails entry for the same
  // record checks the error message.
  if (!record) return {};
  std::string text;
  render::renderModuleSearch(text, (*record)->modules, "fuzz",
                             [](const json::Time&) { return std::string(); });
  size_t entries = 0;
  // The marker cannot overlap itself, so resuming one character after a hit counts each occurrence
  // once. Two modules need at least three hits: the legend's and one per module.
  for (size_t at = text.find("- moduleID: "); at != std::string::npos;
       at = text.find("- moduleID: ", at + 1)) {
    ++entries;
  }
  // The legend names the field once; a description may name it again.
  FUZZ_CHECK(entries >= (*record)->modules.size() + 1, "{} modules listed in {} entries",
             (*record)->modules.size(), entries);
  return {};
}

inline Status moduleDetailsRendering(std::string_view body) {
  Result<registry::CorvaneModuleVersionDetails> record =
      json::decodeRecord<registry::CorvaneModuleVersionDetails>(body);
  if (!record) return {};
  std::string text;
  render::renderModuleDetails(text, *record);
  FUZZ_CHECK(text.starts_with("# registry://modules/"), "module details begin with {}", text.substr(0, 40));
  return {};
}

// The document index filtered the way resolveProviderDocID filters it, for the first document's slug.
inline Status providerDocsListing(std::string_view body) {
  Result<json::Parsed<registry::ProviderDocs>> record =
      json::decodeParsed<registry::ProviderDocs>(std::string(body));
  // An index without documents has no first one, and front() on it would be undefined.
  if (!record || (*record)->docs.empty()) return {};
  const registry::ProviderDocs& index = **record;
  const registry::ProviderDoc& first = index.docs.front();
  std::string out;
  size_t listed = render::appendMatchingProviderDocs(out, index.docs, index.name, first.category, first.slug);
  size_t candidates = 0;
  // An upper bound that ignores the slug: with three "cvl" documents in the category and one
  // matching slug, listing one passes, since 1 <= 3.
  for (const registry::ProviderDoc& doc : index.docs)
    candidates += doc.language == "cvl" && doc.category == first.category;
  FUZZ_CHECK(listed <= candidates, "{} documents listed out of {} candidates", listed, candidates);
  FUZZ_CHECK((listed == 0) == out.empty(), "{} documents listed as {} bytes", listed, out.size());
  return {};
}

// A decoder's position decides which byte selects it, so inserting or reordering entries changes
// what existing inputs exercise. The three rendering checks come last, at indexes 17 to 19, picked
// by 'R', 'S' and 'T'; 'U' wraps round to the first entry.
inline constexpr std::array<Target, 20> kRecordDecoders{
    decodesOrFails<registry::ProviderList>,
    decodesOrFails<registry::ProviderVersionList>,
    decodesOrFails<registry::ProviderVersionLatest>,
    decodesOrFails<registry::ProviderDocs>,
    decodesOrFails<registry::ProviderDoc>,
    decodesOrFails<registry::ProviderDocData>,
    decodesOrFails<registry::ProviderOverviewStruct>,
    decodesOrFails<registry::Page<registry::ProviderDocData>>,
    decodesOrFails<registry::ProviderResourceDetails>,
    decodesOrFails<registry::CorvaneModules>,
    decodesOrFails<registry::CorvaneModuleVersionDetails>,
    decodesOrFails<registry::ModulePart>,
    decodesOrFails<registry::ModuleInput>,
    decodesOrFails<registry::ModuleOutput>,
    decodesOrFails<registry::ModuleDependency>,
    decodesOrFails<registry::ModuleProviderDependency>,
    decodesOrFails<registry::ModuleResource>,
    moduleSearchRendering,
    moduleDetailsRendering,
    providerDocsListing,
};

}  // namespace detail

inline Status registryRecordDecoding(std::string_view input) {
  if (input.empty()) return {};
  // The cast wraps the difference into 0..255 before the remainder is taken. For '@' it is -1,
  // which becomes 255, and 255 % 20 picks index 15, the ModuleProviderDependency decoder.
  size_t pick = static_cast<unsigned char>(input[0] - 'A') % detail::kRecordDecoders.size();
  return detail::kRecordDecoders[pick](input.substr(1));
}

}  // namespace fuzz
