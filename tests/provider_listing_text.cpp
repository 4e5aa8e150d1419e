/*
 * Builds the expected text of a provider listing from two pure formatters. A test gets a whole
 * listing by appending one block per document to one header. The arguments go into the text as
 * passed, with no escaping or trimming.
 */
#include "tests/provider_listing_text.h"

#include <fmt/format.h>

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
  // The closing rule ends in a newline, so blocks can be joined without a separator.
  return fmt::format("- providerDocID: {}\n- Title: {}\n- Category: {}\n---\n", id, title, category);
}

}  // namespace provider_test
