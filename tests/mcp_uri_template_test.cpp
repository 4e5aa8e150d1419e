/*
 * Checks URI template matching from both ends: tables of URIs that must and must not match, and a
 * round trip that encodes a value, builds a URI around it and matches it back. A match yields a
 * list of variables, each a name with a list of values, which asMap turns into a map so that
 * expected results can be written as literals. A failed match is an empty optional, so the tests
 * check for a result before they read it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mcp/uri_template.h"

namespace {

constexpr const char* kProviderTemplate = "registry://providers/{namespace}/name/{name}/version/{version}";

using Values = std::map<std::string, std::vector<std::string>>;

// The map drops the order in which variables were reported, so the tests hold for names and values
// but not for order. If a name came twice, the later values would replace the earlier ones.
Values asMap(const std::vector<mcp::TemplateVariable>& variables) {
  Values out;
  for (const auto& v : variables) out[v.name] = v.values;
  return out;
}

// A raw comma separates values and is split before percent-decoding, so "1,,2%2C3" gives "1", ""
// and "2,3". An empty segment still matches and gives one empty value, not an empty list.
TEST(UriTemplate, Matches) {
  struct Case {
    std::string uriTemplate, uri;
    Values expected;
  } cases[] = {
      {kProviderTemplate,
       "registry://providers/quillon/name/aws/version/1.2.3",
       {{"namespace", {"quillon"}}, {"name", {"aws"}}, {"version", {"1.2.3"}}}},
      {kProviderTemplate,
       "registry://providers//name//version/",
       {{"namespace", {""}}, {"name", {""}}, {"version", {""}}}},
      {kProviderTemplate,
       "registry://providers/a%2Fb/name/x%20y/version/~v_1-2",
       {{"namespace", {"a/b"}}, {"name", {"x y"}}, {"version", {"~v_1-2"}}}},
      {kProviderTemplate,
       "registry://providers/a,b/name/x/version/1,,2%2C3",
       {{"namespace", {"a", "b"}}, {"name", {"x"}}, {"version", {"1", "", "2,3"}}}},
      {"test://fixed", "test://fixed", {}},
      // Literals made of variable characters: the earlier variable takes the longest run that still fits.
      {"x{a}-{b}", "x1-2-3", {{"a", {"1-2"}}, {"b", {"3"}}}},
  };
  for (const Case& c : cases) {
    auto matched = mcp::matchUriTemplate(c.uriTemplate, c.uri);
    ASSERT_TRUE(matched.has_value()) << c.uri;
    EXPECT_EQ(asMap(*matched), c.expected) << c.uri;
  }
}

// What expandSimpleValue writes is matched back as that one value, whatever its bytes.
TEST(UriTemplate, AnExpandedValueMatchesBackAsItself) {
  for (std::string value : {"", "plain-1.2_~", "a b", "a/b", "a,b", "100%", "x{y}", "q?#&=+", "\xc3\xbc"}) {
    const std::string uri = "t://" + mcp::expandSimpleValue(value) + "/end";
    auto matched = mcp::matchUriTemplate("t://{v}/end", uri);
    ASSERT_TRUE(matched.has_value()) << uri;
    EXPECT_EQ(asMap(*matched), (Values{{"v", {value}}})) << uri;
  }
  // The round trip alone would also pass with a different but consistent encoding, so this fixes
  // the exact bytes.
  EXPECT_EQ(mcp::expandSimpleValue("a b/c,d"), "a%20b%2Fc%2Cd");
}

TEST(UriTemplate, DoesNotMatch) {
  struct Case {
    std::string uriTemplate, uri;
  } cases[] = {
      {kProviderTemplate, "registry://providers/quillon/name/aws"},       // two segments only
      {kProviderTemplate, "registry://providers/a/b/name/x/version/1"},   // "/" inside a variable
      {kProviderTemplate, "registry://providers/a/name/x/version/1/"},    // trailing text
      {kProviderTemplate, "Registry://providers/a/name/x/version/1"},     // literal case differs
      {kProviderTemplate, "registry://providers/a%zz/name/x/version/1"},  // bad escape
      {kProviderTemplate, "registry://providers/a/name/x/version/1%2"},   // cut escape
      {kProviderTemplate, "registry://providers/a b/name/x/version/1"},   // space
      {kProviderTemplate, "xregistry://providers/a/name/x/version/1"},    // must start at the start
      {"test://{+path}", "test://a"},                                     // operators unsupported
      {"test://{a", "test://a"},                                          // unclosed expression
      {"test://fixed", "test://fixed2"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(mcp::matchUriTemplate(c.uriTemplate, c.uri).has_value()) << c.uriTemplate << " ~ " << c.uri;
  }
}

}  // namespace
