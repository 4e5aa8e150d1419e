// The provider documentation listing: its header and blocks, and which documents of a v1 index
// the slug filter lists.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "registry/provider_records.h"
#include "render/provider_docs.h"
#include "tests/provider_listing_text.h"

namespace {

using provider_test::block;
using registry::ProviderDoc;

TEST(ProviderDocsListing, HeaderAndBlocksAppendToWhatIsThere) {
  std::string out = "before\n";
  render::appendProviderDocsHeader(out, "guides", "acme", "rocket", "3.1.0");
  render::appendProviderDocBlock(out, "7", "Title | with pipe", "guides");
  EXPECT_EQ(out, "before\n" + provider_test::listingHeader("guides", "acme", "rocket", "3.1.0") +
                     block("7", "Title | with pipe", "guides"));
}

// Documents view their text, as they view a parsed index: this keeps the text for them.
std::string_view kept(std::string text) {
  static std::deque<std::string> texts;
  return texts.emplace_back(std::move(text));
}

ProviderDoc doc(std::string_view id, std::string_view slug, std::string_view category = "resources",
                std::string_view language = "cvl") {
  return {.id = id,
          .title = kept("t" + std::string(id)),
          .path = {},
          .slug = slug,
          .category = category,
          .subcategory = {},
          .language = language};
}

// Candidates are the "cvl" documents of the category; one is listed when its slug, or
// "name_slug", holds the service slug. Index order is kept.
TEST(ProviderDocsListing, FilterListsMatchingCandidatesInIndexOrder) {
  const std::vector<ProviderDoc> index = {
      doc("1", "bucket"),
      doc("2", "bucket_policy"),
      doc("3", "bucket", "data-sources"),
      doc("4", "bucket", "resources", "hcl"),
      doc("5", "queue"),
      doc("6", "Bucket_acl"),
      doc("7", "instance"),
  };
  struct Case {
    std::string dataType;
    std::string serviceSlug;
    std::vector<std::string> listed;  // document IDs
  } cases[] = {
      {"resources", "bucket", {"1", "2"}},
      {"resources", "policy", {"2"}},
      {"data-sources", "bucket", {"3"}},
      {"resources", "example_inst", {"7"}},                // through "example_instance"
      {"resources", "le_bucket_p", {"2"}},                 // starts inside the name, runs on into the slug
      {"resources", "e_q", {"5"}},                         // the name's last letter, then the slug's first
      {"resources", "ample_", {"1", "2", "5", "6", "7"}},  // wholly in "example_"
      {"resources", "example_bucket_policy_x", {}},        // longer than any joined text
      {"resources", "example", {"1", "2", "5", "6", "7"}},
      {"resources", "", {"1", "2", "5", "6", "7"}},
      {"resources", "Bucket", {"6"}},
      {"resources", "nothing", {}},
      {"guides", "bucket", {}},
  };
  for (const Case& c : cases) {
    std::string out = "before\n";
    size_t appended = render::appendMatchingProviderDocs(out, index, "example", c.dataType, c.serviceSlug);
    std::string expected = "before\n";
    for (const std::string& id : c.listed) expected += block(id, "t" + id, c.dataType);
    EXPECT_EQ(out, expected) << c.dataType << " / " << c.serviceSlug;
    EXPECT_EQ(appended, c.listed.size()) << c.dataType << " / " << c.serviceSlug;
  }
}

}  // namespace
