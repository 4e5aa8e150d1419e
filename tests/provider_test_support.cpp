#include "provider_test_support.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>

namespace provider_test {

std::string listingHeader(std::string_view type, std::string_view ns, std::string_view name,
                          std::string_view version) {
  return fmt::format(
      "Available Documentation (top matches) for {} in Corvane provider {}/{} version: {}\n\n"
      "Each result includes:\n- providerDocID: cvprovider-compatible identifier\n- Title: Service or "
      "resource name\n"
      "- Category: Type of document\n"
      "For best results, select libraries based on the serviceSlug match and category of information "
      "requested."
      "\n\n---\n\n",
      type, ns, name, version);
}

std::string block(std::string_view id, std::string_view title, std::string_view category) {
  return fmt::format("- providerDocID: {}\n- Title: {}\n- Category: {}\n---\n", id, title, category);
}

std::vector<std::string> withDocumentFetchesSorted(std::vector<std::string> targets) {
  auto isDocumentFetch = [](const std::string& target) {
    return target.starts_with("/v2/provider-docs/") && target.find('?') == std::string::npos;
  };
  for (auto run = targets.begin(); run != targets.end();) {
    auto end = std::find_if_not(run, targets.end(), isDocumentFetch);
    std::sort(run, end);
    run = end == run ? end + 1 : end;
  }
  return targets;
}

}  // namespace provider_test

std::string providerRoutes() {
  return readTestFile(std::string(CORVANE_TESTDATA_DIR) + "/providers/registry.routes");
}
