#include "render/provider_docs.h"

#include <fmt/format.h>

#include <iterator>

namespace render {

bool containsSlug(std::string_view candidate, std::string_view serviceSlug) {
  return candidate.find(serviceSlug) != std::string_view::npos;
}

void appendProviderDocsHeader(std::string& out, std::string_view dataType, std::string_view namespace_,
                              std::string_view name, std::string_view version) {
  fmt::format_to(std::back_inserter(out),
                 "Available Documentation (top matches) for {} in Corvane provider {}/{} version: {}\n\n",
                 dataType, namespace_, name, version);
  out.append(
      "Each result includes:\n- providerDocID: cvprovider-compatible identifier\n"
      "- Title: Service or resource name\n- Category: Type of document\n");
  out.append(
      "For best results, select libraries based on the serviceSlug match and category of information "
      "requested.\n\n---\n\n");
}

void appendProviderDocBlock(std::string& out, std::string_view id, std::string_view title,
                            std::string_view category) {
  // Plain appends: big indexes render thousands of these.
  out.append("- providerDocID: ").append(id);
  out.append("\n- Title: ").append(title);
  out.append("\n- Category: ").append(category).append("\n---\n");
}

size_t appendMatchingProviderDocs(std::string& out, const std::vector<registry::ProviderDoc>& docs,
                                  std::string_view providerName, std::string_view dataType,
                                  std::string_view serviceSlug) {
  size_t appended = 0;
  std::string joined;  // reused: "name_slug" for every candidate
  for (const registry::ProviderDoc& doc : docs) {
    if (doc.language != "cvl" || doc.category != dataType) continue;
    joined.assign(providerName).append("_").append(doc.slug);
    if (containsSlug(doc.slug, serviceSlug) || containsSlug(joined, serviceSlug)) {
      appendProviderDocBlock(out, doc.id, doc.title, doc.category);
      ++appended;
    }
  }
  return appended;
}

}  // namespace render
