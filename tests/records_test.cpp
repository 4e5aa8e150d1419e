/*
 * Checks which JSON bodies the registry's record types accept, how keys find their fields and how
 * a decoding error reads. The first test runs a table of bodies through one function pointer per
 * type, so types that decode by different calls share a loop and only success or failure is
 * compared. The later tests decode directly and look at the fields. No state is shared, so the
 * tests can run in any order.
 */
#include <gtest/gtest.h>

#include "json/writer.h"
#include "registry/module_records.h"
#include "registry/provider_records.h"

namespace {

using namespace registry;

// Gives every record type the same signature, so the table can hold it as a plain function
// pointer. Types marked by viewsDocument go through decodeParsed, which is handed a string of its
// own; the others decode from the view.
template <class T>
bool decodes(std::string_view body) {
  if constexpr (json::viewsDocument<T>) {
    return json::decodeParsed<T>(std::string(body)).ok();
  } else {
    return json::decodeRecord<T>(body).ok();
  }
}

TEST(Records, WhichBodiesDecode) {
  // The same value can pass for one type and fail for another: subcategory 7 is taken by
  // ProviderDocData and refused by ProviderResourceDetails. Ranges go by field as well:
  // 123456789012 fits the download count, while 4294967296, which is 2 to the power of 32, is too
  // large for the page size. Keys without a field may hold anything.
  struct Case {
    const char* what;
    bool (*decode)(std::string_view);
    std::string body;
    bool ok;
  } cases[] = {
      {"downloads beyond 32 bits", decodes<ProviderList>,
       R"({"data":[{"attributes":{"downloads":123456789012}}]})", true},
      {"downloads with a fraction", decodes<ProviderList>, R"({"data":[{"attributes":{"downloads":1.5}}]})",
       false},
      {"downloads as a string", decodes<ProviderList>, R"({"data":[{"attributes":{"downloads":"1"}}]})",
       false},
      {"page size beyond 32 bits", decodes<ProviderList>,
       R"({"meta":{"pagination":{"page-size":4294967296}}})", false},
      {"prev link of any kind", decodes<ProviderList>, R"({"links":{"prev":{"x":[1]}}})", true},
      {"RFC 3339 published_at", decodes<ProviderVersionLatest>, R"({"published_at":"2024-01-02T03:04:05Z"})",
       true},
      {"other published_at string", decodes<ProviderVersionLatest>, R"({"published_at":"yesterday"})", false},
      {"published_at as plain text in ProviderDocs", decodes<ProviderDocs>, R"({"published_at":"yesterday"})",
       true},
      {"numeric subcategory in ProviderDocData", decodes<ProviderDocData>,
       R"({"attributes":{"subcategory":7}})", true},
      {"numeric subcategory in ProviderResourceDetails", decodes<ProviderResourceDetails>,
       R"({"data":{"attributes":{"subcategory":7}}})", false},
      {"module default absent, null or {}", decodes<CorvaneModuleVersionDetails>,
       R"({"root":{"inputs":[{"name":"a"},{"default":null},{"default":{}}]}})", true},
      {"module version published_at not a time", decodes<CorvaneModuleVersionDetails>,
       R"({"published_at":"2024-01-02"})", false},
      {"submodule with a wrong type", decodes<CorvaneModuleVersionDetails>,
       R"({"submodules":[{"inputs":[{"required":"yes"}]}]})", false},
      {"included version entry with a bad time", decodes<ProviderVersionList>,
       R"({"included":[{"attributes":{"published-at":"x"}}]})", false},
      {"top-level null", decodes<ProviderVersionLatest>, "null", true},
      {"top-level empty array", decodes<ProviderVersionLatest>, "[]", false},
      {"empty body", decodes<ProviderVersionLatest>, "", false},
      {"text after the value", decodes<ProviderVersionLatest>, "{} x", false},
      {"undeclared keys of any kind", decodes<ProviderDocs>, R"({"whatever":[{"a":[1,{"b":null}]}],"x":1.5})",
       true},
      {"modules verified as a number", decodes<CorvaneModules>, R"({"modules":[{"verified":1}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.body), c.ok) << c.what << ": " << c.body;
}

TEST(Records, KeysMatchExactlyThenIgnoringCase) {
  auto capital = json::decodeRecord<ProviderVersionLatest>(R"({"Version":"1.0.0"})");
  ASSERT_TRUE(capital.ok());
  EXPECT_EQ(capital->version, "1.0.0");
  // Both keys fit the one field when case is ignored, and the later one in the body wins: 1.0.0 is
  // overwritten by 2.0.0.
  auto later = json::decodeRecord<ProviderVersionLatest>(R"({"version":"1.0.0","VERSION":"2.0.0"})");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->version, "2.0.0");
  // A key that is absent leaves its field at the default and is no error, so callers have to check
  // for an empty version themselves.
  auto missing = json::decodeRecord<ProviderVersionLatest>(R"({"name":"aws"})");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->version, "");
}

TEST(Records, NestedKeysReachTheirFields) {
  auto list = json::decodeRecord<ProviderVersionList>(R"({
    "data":{"id":"p1","attributes":{"full-name":"acme/widgets","namespace":"acme"},
            "relationships":{"provider-versions":{"data":[{"id":"9","type":"provider-versions"}],
                                                  "links":{"related":"/r"}}}},
    "included":[{"id":"111","attributes":{"version":"1.2.3","published-at":"2024-05-06T07:08:09.5-03:00"}},
                {"id":"222","attributes":{"version":"1.2.4"}}]})");
  ASSERT_TRUE(list.ok()) << list.error().text;
  EXPECT_EQ(list->data.attributes.fullName, "acme/widgets");
  EXPECT_EQ(list->data.relationships.providerVersions.data.at(0).id, "9");
  EXPECT_EQ(list->data.relationships.providerVersions.links.related, "/r");
  ASSERT_EQ(list->included.size(), 2u);
  // The offset is kept as signed seconds: -03:00 gives -3 * 3600 = -10800. The half second in the
  // same value must not stop it from decoding.
  EXPECT_EQ(list->included[0].attributes.publishedAt.offsetSeconds, -3 * 3600);
  EXPECT_EQ(list->included[1].id, "222");

  auto module = json::decodeRecord<CorvaneModuleVersionDetails>(R"({
    "root":{"inputs":[{"name":"n","default":3}],"provider_dependencies":[{"name":"aws","namespace":"quillon"}]},
    "examples":[{"name":"basic","readme":"# Basic"}]})");
  ASSERT_TRUE(module.ok()) << module.error().text;
  // The kind is asserted first because the next line dereferences asNumber().
  ASSERT_TRUE(module->root.inputs.at(0).default_.isNumber());
  EXPECT_EQ(*module->root.inputs[0].default_.asNumber(), 3.0);
  EXPECT_EQ(module->root.providerDependencies.at(0).namespace_, "quillon");
  EXPECT_EQ(module->examples.at(0).readme, "# Basic");

  auto page = json::decodeRecord<Page<ProviderDocData>>(R"({"data":[{"id":"1"},{"id":"2"}],"meta":{}})");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->data.size(), 2u);
}

TEST(Records, DecodingErrorsNameTheField) {
  auto r = json::decodeRecord<ProviderList>(R"({"data":[{"attributes":{"downloads":"many"}}]})");
  ASSERT_FALSE(r.ok());
  // The path is the record's name followed by the JSON keys. Array positions are left out: the bad
  // value sits in element 0 of `data`.
  EXPECT_EQ(r.error().text,
            "json: cannot unmarshal string into field ProviderList.data.attributes.downloads of type int64");
}

}  // namespace
