/*
 * Formats the listing's fixed heading and legend around the query, which goes in as given, without
 * escaping; an empty query leaves the first line ending in "for " with its trailing space.
 */
#include "tests/module_listing_text.h"

#include <fmt/format.h>

namespace module_test {

std::string searchHeader(std::string_view query) {
  return fmt::format(
      "Available Corvane Modules (top matches) for {}\n\n Each result includes:\n"
      "- moduleID: The module ID (format: namespace/name/provider-name/module-version)\n"
      "- Name: The name of the module\n"
      "- Description: A short description of the module\n"
      "- Downloads: The total number of times the module has been downloaded\n"
      "- Verified: Verification status of the module\n"
      "- Published: The date and time when the module was published\n"
      "\n\n---\n\n",
      query);
}

}  // namespace module_test
