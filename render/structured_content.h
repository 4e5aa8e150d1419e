// The records as the structured content of the 2026-07-28 era's tool results: one JSON object each,
// holding the facts its text shows (the tools' outputSchema states each shape).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry/module_records.h"
#include "registry/provider_records.h"
#include "render/module_time.h"
#include "render/provider_docs.h"

namespace render {

// The provider version a document listing is of.
struct ListedProvider {
  std::string_view namespace_;
  std::string_view name;
  std::string_view version;
};

// {"provider":{namespace,name,version},"category":…,"documents":[{providerDocID,title,category}…]},
// with "overview" holding the overview text for that category.
std::string providerDocListJson(const ListedProvider& provider, std::string_view dataType,
                                const std::vector<ListedDoc>& docs, const std::string* overview);

// One document: its ID, title, category, subcategory, slug, path, language, truncated and content.
std::string providerDocJson(const registry::ProviderResourceData& doc);

// {"query":…,"modules":[…]} in the listing's order, published times as the listing shows them.
std::string moduleSearchJson(std::string_view query,
                             const std::vector<const registry::CorvaneModule*>& ranked,
                             const ZoneNamer& zoneName);

// One module version: its identity, inputs (defaults as JSON), outputs, provider dependencies and
// examples.
std::string moduleDetailsJson(const registry::CorvaneModuleVersionDetails& module);

}  // namespace render
