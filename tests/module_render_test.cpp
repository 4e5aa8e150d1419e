// The module renderers and their helpers: path escaping, the published-time form, the plain
// value form of input defaults, and the two texts.
#include <gtest/gtest.h>

#include <string>

#include "json/document.h"
#include "json/time.h"
#include "pkg/quillon/cvregistry/records.h"
#include "pkg/quillon/cvregistry/utils.h"
#include "tests/scoped_time_zone.h"

namespace {

using cvregistry::UnmarshalCVModulePlural;
using cvregistry::UnmarshalModuleSingular;

constexpr const char* kSearchHeadAndLegend =
    "Each result includes:\n"
    "- moduleID: The module ID (format: namespace/name/provider-name/module-version)\n"
    "- Name: The name of the module\n"
    "- Description: A short description of the module\n"
    "- Downloads: The total number of times the module has been downloaded\n"
    "- Verified: Verification status of the module\n"
    "- Published: The date and time when the module was published\n"
    "\n\n---\n\n";

std::string searchHeader(const std::string& query) {
  return "Available Corvane Modules (top matches) for " + query + "\n\n " + kSearchHeadAndLegend;
}

TEST(ModulePathSegment, EscapesAllButUnreservedAndSegmentSafeBytes) {
  struct Case {
    std::string query;
    std::string escaped;
  } cases[] = {
      {"aws vpc", "aws%20vpc"},
      {"a/b", "a%2Fb"},
      {"x&y=z", "x&y=z"},
      {"it's", "it%27s"},
      {"AZaz09-._~$&+:=@", "AZaz09-._~$&+:=@"},
      {"100%", "100%25"},
      {"?#;,[]\"<>\\^`{|}!*()", "%3F%23%3B%2C%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D%21%2A%28%29"},
      {"tab\tnl\n\x7f", "tab%09nl%0A%7F"},
      {"vpc ü", "vpc%20%C3%BC"},
      {"€", "%E2%82%AC"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cvregistry::escapePathSegment(c.query), c.escaped) << c.query;
}

TEST(ModuleTime, PrintsDateTimeOffsetAndZoneName) {
  struct Case {
    const char* zone;
    const char* written;  // nullptr: the zero time (absent or null)
    std::string printed;
  } cases[] = {
      {"UTC", "2023-04-05T06:07:08.120Z", "2023-04-05 06:07:08.12 +0000 UTC"},
      {"UTC", "2023-04-05T06:07:08Z", "2023-04-05 06:07:08 +0000 UTC"},
      {"UTC", "2023-04-05T06:07:08.000Z", "2023-04-05 06:07:08 +0000 UTC"},
      {"UTC", "2023-04-05T06:07:08.000000001Z", "2023-04-05 06:07:08.000000001 +0000 UTC"},
      {"UTC", "2023-04-05T06:07:08.123456789123Z", "2023-04-05 06:07:08.123456789 +0000 UTC"},
      {"UTC", "2023-04-05T08:07:08.5+02:00", "2023-04-05 08:07:08.5 +0200 +0200"},
      {"UTC", "2023-04-05T00:37:08-05:30", "2023-04-05 00:37:08 -0530 -0530"},
      {"UTC", "2023-04-05T06:07:08+00:00", "2023-04-05 06:07:08 +0000 UTC"},
      {"UTC", nullptr, "0001-01-01 00:00:00 +0000 UTC"},
      {kBerlinRules, "2023-07-01T12:00:00+02:00", "2023-07-01 12:00:00 +0200 CEST"},
      {kBerlinRules, "2023-01-15T12:00:00+01:00", "2023-01-15 12:00:00 +0100 CET"},
      {kBerlinRules, "2023-01-15T12:00:00+02:00", "2023-01-15 12:00:00 +0200 +0200"},
      {kBerlinRules, "2023-07-01T12:00:00+01:00", "2023-07-01 12:00:00 +0100 +0100"},
      // 02:30 at +01:00 is 01:30 UTC, half an hour after summer time began: the offset is no longer local.
      {kBerlinRules, "2023-03-26T02:30:00+01:00", "2023-03-26 02:30:00 +0100 +0100"},
      {kBerlinRules, "2023-03-26T01:30:00+01:00", "2023-03-26 01:30:00 +0100 CET"},
      {kBerlinRules, "2023-07-01T10:00:00Z", "2023-07-01 10:00:00 +0000 UTC"},
      {kBerlinRules, "2023-07-01T10:00:00+00:00", "2023-07-01 10:00:00 +0000 +0000"},
      {kBerlinRules, nullptr, "0001-01-01 00:00:00 +0000 UTC"},
      {kNewYorkRules, "2023-12-01T08:00:00-05:00", "2023-12-01 08:00:00 -0500 EST"},
      {kNewYorkRules, "2023-06-01T08:00:00-04:00", "2023-06-01 08:00:00 -0400 EDT"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    json::Time time;
    if (c.written != nullptr) {
      std::optional<json::Time> parsed = json::parseRfc3339(c.written);
      ASSERT_TRUE(parsed) << c.written;
      time = *parsed;
    }
    EXPECT_EQ(cvregistry::formatModuleTime(time), c.printed)
        << c.zone << " " << (c.written ? c.written : "zero");
  }
}

TEST(ModuleDefaultValue, PrintsThePlainValueForm) {
  struct Case {
    const char* json;
    std::string printed;
  } cases[] = {
      {"null", "<nil>"},
      {R"("")", ""},
      {R"("us-east-1")", "us-east-1"},
      {R"("say \"hi\"")", "say \"hi\""},
      {"true", "true"},
      {"false", "false"},
      {"3", "3"},
      {"0", "0"},
      {"-7", "-7"},
      {"0.5", "0.5"},
      {"-2.25", "-2.25"},
      {"123456.7", "123456.7"},
      {"100000", "100000"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"-1000000", "-1e+06"},
      {"1234567", "1.234567e+06"},
      {"12345678901", "1.2345678901e+10"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"0.0001", "0.0001"},
      {"0.00012", "0.00012"},
      {"0.00001", "1e-05"},
      {"1.5e-7", "1.5e-07"},
      {"5e-324", "5e-324"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.1", "0.1"},
      {"[]", "[]"},
      {R"(["a","b"])", "[a b]"},
      {R"([1,"x",null,true,[2,3]])", "[1 x <nil> true [2 3]]"},
      {"{}", "map[]"},
      {R"({"b":2,"a":"x"})", "map[a:x b:2]"},
      {R"({"b":1,"B":2,"a":3})", "map[B:2 a:3 b:1]"},
      {R"({"k":[1,{"z":null,"y":true}],"e":{}})", "map[e:map[] k:[1 map[y:true z:<nil>]]]"},
  };
  for (const auto& c : cases) {
    Result<json::Value> value = json::parseValue(c.json);
    ASSERT_TRUE(value.ok()) << c.json;
    std::string out = "before ";
    cvregistry::appendValueText(out, *value);
    EXPECT_EQ(out, "before " + c.printed) << c.json;
  }
}

class ModuleRender : public testing::Test {
 protected:
  ScopedTimeZone zone_{"UTC"};
};

TEST_F(ModuleRender, SearchListsMostDownloadedFirstWithLegendAndSeparators) {
  const std::string body = R"({"meta":{"limit":15,"current_offset":0},"modules":[
    {"id":"a/x/aws/1.0.0","name":"x","description":"five","downloads":5,"verified":true,
     "published_at":"2023-04-05T06:07:08.120Z"},
    {"id":"b/y/aws/2.0.0","name":"y","description":"five hundred","downloads":500,"verified":false,
     "published_at":"2023-04-05T08:07:08+02:00"},
    {"id":"c/z/aws/3.0.0","name":"z","description":"fifty\nlines | `pipes`","downloads":50}]})";
  Result<std::string> text = UnmarshalCVModulePlural(body, "aws vpc");
  ASSERT_TRUE(text.ok()) << text.error().text;
  EXPECT_EQ(*text,
            searchHeader("aws vpc") +
                "- moduleID: b/y/aws/2.0.0\n- Name: y\n- Description: five hundred\n- Downloads: 500\n"
                "- Verified: false\n- Published: 2023-04-05 08:07:08 +0200 +0200\n---\n\n"
                "- moduleID: c/z/aws/3.0.0\n- Name: z\n- Description: fifty\nlines | `pipes`\n"
                "- Downloads: 50\n- Verified: false\n- Published: 0001-01-01 00:00:00 +0000 UTC\n---\n\n"
                "- moduleID: a/x/aws/1.0.0\n- Name: x\n- Description: five\n- Downloads: 5\n"
                "- Verified: true\n- Published: 2023-04-05 06:07:08.12 +0000 UTC\n---\n\n");
}

TEST_F(ModuleRender, SearchWithOneModuleAndNoQuery) {
  Result<std::string> text = UnmarshalCVModulePlural(
      R"({"modules":[{"id":"n/m/p/1.0.0","name":"m","downloads":9223372036854775807,"verified":true}]})", "");
  ASSERT_TRUE(text.ok()) << text.error().text;
  EXPECT_EQ(*text,
            searchHeader("") +
                "- moduleID: n/m/p/1.0.0\n- Name: m\n- Description: \n- Downloads: 9223372036854775807\n"
                "- Verified: true\n- Published: 0001-01-01 00:00:00 +0000 UTC\n---\n\n");
  EXPECT_TRUE(text->starts_with("Available Corvane Modules (top matches) for \n\n"));
}

TEST_F(ModuleRender, SearchFailures) {
  struct Case {
    const char* what;
    std::string body;
    bool decodes;  // false: the decoder's own message follows the context
  } cases[] = {
      {"empty list", R"({"modules":[]})", true},
      {"no list", R"({"meta":{"limit":15}})", true},
      {"null list", R"({"modules":null})", true},
      {"null body", "null", true},
      {"broken JSON", R"({"modules":[)", false},
      {"empty body", "", false},
      {"downloads as text", R"({"modules":[{"downloads":"many"}]})", false},
      {"published_at not a time", R"({"modules":[{"published_at":"2023-04-05"}]})", false},
      {"array at the top", "[]", false},
  };
  for (const auto& c : cases) {
    Result<std::string> text = UnmarshalCVModulePlural(c.body, "q w");
    ASSERT_FALSE(text.ok()) << c.what;
    if (c.decodes) {
      EXPECT_EQ(text.error().text, "no modules found for query: q w") << c.what;
    } else {
      Result<cvregistry::CorvaneModules> decoded = json::decodeRecord<cvregistry::CorvaneModules>(c.body);
      ASSERT_FALSE(decoded.ok()) << c.what;
      EXPECT_EQ(text.error().text, "unmarshalling modules: " + decoded.error().text) << c.what;
      ASSERT_NE(text.error().cause, nullptr) << c.what;
    }
  }
}

constexpr const char* kBareHeading =
    "# registry://modules/ns/mod\n\n**Description:** Desc | with pipe\n\n**Module Version:** 1.2.3\n\n"
    "**Namespace:** ns\n\n**Source:** https://example.com/ns/mod\n\n";

TEST_F(ModuleRender, DetailsRendersEverySectionInOrder) {
  const std::string body = R"({"namespace":"ns","name":"mod","version":"1.2.3","provider":"aws",
    "description":"Desc | with pipe","source":"https://example.com/ns/mod","published_at":"2024-01-02T03:04:05Z",
    "root":{"name":"root-name","readme":"root readme","inputs":[
        {"name":"a","type":"string","description":"first","default":null,"required":true},
        {"name":"b","type":"number","description":"second\nline","default":1000000,"required":false},
        {"name":"c","type":"list","description":"third","default":["x","y"]}],
      "outputs":[{"name":"o","description":"out | put"}],
      "provider_dependencies":[{"name":"aws","namespace":"quillon","source":"quillon/aws","version":">= 5.0"}]},
    "submodules":[{"inputs":[{"name":"hidden"}],"outputs":[{"name":"hidden"}]}],
    "examples":[{"name":"complete","readme":"# Use\nit","inputs":[{"name":"hidden"}]},{"name":"bare","readme":""}]})";
  Result<std::string> text = UnmarshalModuleSingular(body);
  ASSERT_TRUE(text.ok()) << text.error().text;
  EXPECT_EQ(*text,
            std::string(kBareHeading) +
                "### Inputs\n\n| Name | Type | Description | Default | Required |\n|---|---|---|---|---|\n"
                "| a | string | first | `<nil>` | true |\n"
                "| b | number | second\nline | `1e+06` | false |\n"
                "| c | list | third | `[x y]` | false |\n\n"
                "### Outputs\n\n| Name | Description |\n|---|---|\n| o | out | put |\n\n"
                "### Provider Dependencies\n\n| Name | Namespace | Source | Version |\n|---|---|---|---|\n"
                "| aws | quillon | quillon/aws | >= 5.0 |\n\n"
                "### Examples\n\n#### complete\n\n**Readme:**\n\n# Use\nit\n\n#### bare\n\n\n");
}

TEST_F(ModuleRender, DetailsLeavesOutEmptySections) {
  const std::string head =
      R"({"namespace":"ns","name":"mod","version":"1.2.3","description":"Desc | with pipe",
    "source":"https://example.com/ns/mod",)";
  struct Case {
    const char* what;
    std::string rest;
    std::string sections;
  } cases[] = {
      {"nothing", R"("root":{"inputs":[],"outputs":null},"examples":[]})", ""},
      {"no root at all", R"("submodules":[{"inputs":[{"name":"hidden"}]}]})", ""},
      {"outputs only", R"("root":{"outputs":[{"name":"id","description":""}]}})",
       "### Outputs\n\n| Name | Description |\n|---|---|\n| id |  |\n\n"},
      {"dependencies only", R"("root":{"provider_dependencies":[{"name":"r"}]}})",
       "### Provider Dependencies\n\n| Name | Namespace | Source | Version |\n|---|---|---|---|\n| r |  |  | "
       " |\n\n"},
      {"examples only, no readme", R"("examples":[{"name":"simple"}]})", "### Examples\n\n#### simple\n\n\n"},
      {"input without a default", R"("root":{"inputs":[{"name":"n","default":""},{"name":"m"}]}})",
       "### Inputs\n\n| Name | Type | Description | Default | Required |\n|---|---|---|---|---|\n"
       "| n |  |  | `` | false |\n| m |  |  | `<nil>` | false |\n\n"},
  };
  for (const auto& c : cases) {
    Result<std::string> text = UnmarshalModuleSingular(head + c.rest);
    ASSERT_TRUE(text.ok()) << c.what << ": " << text.error().text;
    EXPECT_EQ(*text, kBareHeading + c.sections) << c.what;
  }
}

TEST_F(ModuleRender, DetailsOfAnEmptyAnswerStillHasTheHeadingAndLabels) {
  for (const char* body : {"{}", "null"}) {
    Result<std::string> text = UnmarshalModuleSingular(body);
    ASSERT_TRUE(text.ok()) << body;
    EXPECT_EQ(*text,
              "# registry://modules//\n\n**Description:** \n\n**Module Version:** \n\n**Namespace:** \n\n"
              "**Source:** \n\n")
        << body;
  }
}

TEST_F(ModuleRender, DetailsDecodeFailuresCarryTheDecoderMessage) {
  for (const char* body : {R"({"published_at":"yesterday"})", R"({"root":{"inputs":[{"required":"yes"}]}})",
                           R"({"submodules":[{"empty":1}]})", "{", "[]", "\"text\""}) {
    Result<std::string> text = UnmarshalModuleSingular(body);
    ASSERT_FALSE(text.ok()) << body;
    Result<cvregistry::CorvaneModuleVersionDetails> decoded =
        json::decodeRecord<cvregistry::CorvaneModuleVersionDetails>(body);
    ASSERT_FALSE(decoded.ok()) << body;
    EXPECT_EQ(text.error().text, "unmarshalling module details: " + decoded.error().text) << body;
  }
}

}  // namespace
