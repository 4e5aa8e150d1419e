// The provider documentation listing: its header, one block per document, and the v1 index filter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "registry/provider_records.h"

namespace render {

// Literal, case-sensitive substring test.
bool containsSlug(std::string_view candidate, std::string_view serviceSlug);

void appendProviderDocsHeader(std::string& out, std::string_view dataType, std::string_view namespace_,
                              std::string_view name, std::string_view version);
void appendProviderDocBlock(std::string& out, std::string_view id, std::string_view title,
                            std::string_view category);

// One document a listing shows: views of the record it was listed from.
struct ListedDoc {
  std::string_view id;
  std::string_view title;
  std::string_view category;
};

// Appends a block for each "cvl" document of category `dataType` whose slug, or the provider name
// joined to it with "_", contains `serviceSlug`, in index order; returns how many were appended.
// Each is also added to `listed` when it is given.
size_t appendMatchingProviderDocs(std::string& out, const std::vector<registry::ProviderDoc>& docs,
                                  std::string_view providerName, std::string_view dataType,
                                  std::string_view serviceSlug, std::vector<ListedDoc>* listed = nullptr);

}  // namespace render
