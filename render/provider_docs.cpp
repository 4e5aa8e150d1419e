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

namespace {

// Whether the service slug occurs in a slug or in "name_slug", without joining the two for each of
// the thousands of candidates: an occurrence in the joined text lies wholly in "name_", or wholly in
// the slug, or starts in "name_" and runs on into the slug, whose start is then the rest of it.
class SlugMatcher {
 public:
  SlugMatcher(std::string_view providerName, std::string_view serviceSlug) : serviceSlug_(serviceSlug) {
    const std::string prefix = std::string(providerName) + "_";
    inPrefix_ = containsSlug(prefix, serviceSlug);
    for (size_t start = 0; start < prefix.size(); ++start) {
      std::string_view head = std::string_view(prefix).substr(start);
      if (head.size() < serviceSlug.size() && serviceSlug.starts_with(head)) {
        restsAfterPrefix_.push_back(serviceSlug.substr(head.size()));
      }
    }
  }

  bool matches(std::string_view slug) const {
    if (inPrefix_ || containsSlug(slug, serviceSlug_)) return true;
    for (std::string_view rest : restsAfterPrefix_) {
      if (slug.starts_with(rest)) return true;
    }
    return false;
  }

 private:
  std::string_view serviceSlug_;
  bool inPrefix_ = false;
  std::vector<std::string_view> restsAfterPrefix_;
};

}  // namespace

size_t appendMatchingProviderDocs(std::string& out, const std::vector<registry::ProviderDoc>& docs,
                                  std::string_view providerName, std::string_view dataType,
                                  std::string_view serviceSlug, std::vector<ListedDoc>* listed) {
  const SlugMatcher matcher(providerName, serviceSlug);
  size_t appended = 0;
  for (const registry::ProviderDoc& doc : docs) {
    if (doc.language != "cvl" || doc.category != dataType || !matcher.matches(doc.slug)) continue;
    appendProviderDocBlock(out, doc.id, doc.title, doc.category);
    if (listed != nullptr) listed->push_back({doc.id, doc.title, doc.category});
    ++appended;
  }
  return appended;
}

}  // namespace render
