/*
 * Makes request lists comparable when some fetches race, and loads the routes that the provider
 * fixture serves.
 */
#include "provider_test_support.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace provider_test {

std::vector<std::string> withDocumentFetchesSorted(std::vector<std::string> targets) {
  auto isDocumentFetch = [](const std::string& target) {
    return target.starts_with("/v2/provider-docs/") && target.find('?') == std::string::npos;
  };
  for (auto run = targets.begin(); run != targets.end();) {
    auto end = std::find_if_not(run, targets.end(), isDocumentFetch);
    std::sort(run, end);
    // Any other target gives an empty run; without the step past it the loop would stay there for
    // good.
    run = end == run ? end + 1 : end;
  }
  return targets;
}

}  // namespace provider_test

std::string providerRoutes() {
  return readTestFile(std::string(CORVANE_TESTDATA_DIR) + "/providers/registry.routes");
}
