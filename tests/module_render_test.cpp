// The module renderers and their helpers: path escaping, the published-time form, the plain
// value form of input defaults, and the two texts; then how the module tools fail on the answers
// they cannot render, against an in-process registry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/time.h"
#include "registry/module_records.h"
#include "registry/url_parts.h"
#include "render/module_text.h"
#include "render/module_time.h"
#include "render/value_text.h"
#include "tests/captured_log.h"
#include "tests/fake_http_sender.h"
#include "tests/golden.h"
#include "tests/module_listing_text.h"
#include "tests/run_async.h"
#include "tests/scoped_time_zone.h"
#include "tools/module_details.h"
#include "tools/search_modules.h"

namespace {

// Escaping goes byte by byte with uppercase hex, so one character can yield several escapes: "ü"
// is the two UTF-8 bytes C3 BC and becomes %C3%BC, and "€" becomes three. The ampersand and equals
// sign stay as they are because the result is a path segment, not a query string, while the slash
// must be escaped or it would split the segment in two.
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
  for (const auto& c : cases) EXPECT_EQ(registry::escapePathSegment(c.query), c.escaped) << c.query;
}

// The fraction drops its trailing zeros (.120 prints as .12, .000 as nothing) and keeps at most
// nine digits. The last column is the local zone's name only when the written offset is the one
// local time has at that instant; otherwise the offset is repeated. So +02:00 in Berlin gives CEST
// in July but +0200 in January. A written "Z" prints UTC in each zone, while +00:00 under Berlin
// rules prints +0000 twice.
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
    // The zone has to be in place before formatting, because localZoneName is asked from inside
    // formatModuleTime; a fresh object in each pass lets neighbouring cases use different zones.
    ScopedTimeZone zone(c.zone);
    // A default-constructed time is the zero time, so a case without a written form goes straight
    // to the formatter and expects year 1 in UTC, under Berlin rules too.
    json::Time time;
    if (c.written != nullptr) {
      std::optional<json::Time> parsed = json::parseRfc3339(c.written);
      // ASSERT leaves the whole test on a failed parse, so the dereference below never sees an
      // empty optional; the cases after it are then not run.
      ASSERT_TRUE(parsed) << c.written;
      time = *parsed;
    }
    EXPECT_EQ(render::formatModuleTime(time, render::localZoneName), c.printed)
        << c.zone << " " << (c.written ? c.written : "zero");
  }
}

// The zone's name is the namer's answer alone; a "Z" time and an empty answer do without it.
TEST(ModuleTime, ZoneNameComesFromTheNamer) {
  struct Case {
    const char* written;
    const char* name;  // the namer's answer
    std::string printed;
  } cases[] = {
      {"2023-04-05T08:07:08+02:00", "XYZ", "2023-04-05 08:07:08 +0200 XYZ"},
      {"2023-04-05T08:07:08+02:00", "", "2023-04-05 08:07:08 +0200 +0200"},
      {"2023-04-05T06:07:08Z", "XYZ", "2023-04-05 06:07:08 +0000 UTC"},
  };
  for (const auto& c : cases) {
    std::optional<json::Time> time = json::parseRfc3339(c.written);
    ASSERT_TRUE(time) << c.written;
    // Records the offset of each time the namer is asked about, so the test can check how often it
    // was called as well as what was printed.
    std::vector<int> offsetsAsked;
    auto namer = [&](const json::Time& asked) {
      offsetsAsked.push_back(asked.offsetSeconds);
      return std::string(c.name);
    };
    EXPECT_EQ(render::formatModuleTime(*time, namer), c.printed) << c.written << " " << c.name;
    // An offset time asks the namer exactly once, with its own offset in seconds (+02:00 gives
    // 7200), even when the answer is empty and the offset is printed instead. A "Z" time must not
    // ask at all.
    EXPECT_EQ(offsetsAsked, time->utc ? std::vector<int>{} : std::vector<int>{time->offsetSeconds})
        << c.written;
  }
}

// Strings print without quotes, also inside lists, and null prints as <nil>. Numbers use the
// shortest digits that identify the value and switch to an exponent of at least two digits from
// 1000000 up and below 0.0001: 999999 stays, 1000000 becomes 1e+06, 0.00001 becomes 1e-05. Map
// keys are sorted by byte value, not by input order, so "B" comes before "a".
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
    // Text already in the buffer must survive: appendValueText adds to the string and does not
    // replace it, which matters when a default is written into the middle of a table row.
    std::string out = "before ";
    render::appendValueText(out, *value);
    EXPECT_EQ(out, "before " + c.printed) << c.json;
  }
}

// Runs JSON text through the record decoder and then the renderer, so the tests below cover the
// decoded field values together with the layout.
class ModuleRender : public testing::Test {
 protected:
  static std::string search(std::string_view body, std::string_view query) {
    Result<json::Parsed<registry::CorvaneModules>> modules =
        json::decodeParsed<registry::CorvaneModules>(std::string(body));
    // A helper that returns a value cannot use ASSERT, which needs a void function. The failure is
    // recorded here, and the check before rendering keeps a failed decode from being dereferenced;
    // the caller then gets an empty string. The error text is only read when the expectation
    // fails.
    EXPECT_TRUE(modules.ok()) << modules.error().text;
    std::string text;
    if (modules) render::renderModuleSearch(text, (*modules)->modules, query, render::localZoneName);
    return text;
  }
  static std::string details(std::string_view body) {
    Result<registry::CorvaneModuleVersionDetails> module =
        json::decodeRecord<registry::CorvaneModuleVersionDetails>(body);
    EXPECT_TRUE(module.ok()) << module.error().text;
    std::string text;
    if (module) render::renderModuleDetails(text, *module);
    return text;
  }

  // Built before each test body and kept until its end, so the published times print the same
  // whatever zone the machine is set to.
  ScopedTimeZone zone_{"UTC"};
};

// The downloads arrive as 5, 500, 50, so neither keeping the input order nor reversing it gives
// the descending order. The last entry leaves out verified and published_at and carries a line
// break, a pipe and backquotes in its description.
TEST_F(ModuleRender, SearchListsMostDownloadedFirstWithLegendAndSeparators) {
  const std::string body = R"({"meta":{"limit":15,"current_offset":0},"modules":[
    {"id":"a/x/aws/1.0.0","name":"x","description":"five","downloads":5,"verified":true,
     "published_at":"2023-04-05T06:07:08.120Z"},
    {"id":"b/y/aws/2.0.0","name":"y","description":"five hundred","downloads":500,"verified":false,
     "published_at":"2023-04-05T08:07:08+02:00"},
    {"id":"c/z/aws/3.0.0","name":"z","description":"fifty\nlines | `pipes`","downloads":50}]})";
  EXPECT_EQ(search(body, "aws vpc"),
            module_test::searchHeader("aws vpc") + golden("modules/search_three_entries.txt"));
}

// Equal counts end up as std::sort puts them, the same for the records as for pointers to them.
TEST_F(ModuleRender, SearchOrderOfEqualCountsIsTheSortsOwn) {
  // The same 40 modules are built twice, as JSON for the renderer and as records for the expected
  // order, and both must start in the same sequence. std::sort is not stable, but what it does
  // with ties follows from the input order and the comparison results.
  std::string body = R"({"modules":[)";
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(std::to_string(i));
  std::vector<registry::CorvaneModule> modules;
  for (int i = 0; i < 40; ++i) {
    // The remainder i % 3 leaves just three counts, so ties are plentiful: 13 modules with 2
    // downloads, 13 with 1 and 14 with 0.
    modules.push_back({.id = names[i], .downloads = i % 3});
    body += fmt::format(R"({}{{"id":"{}","downloads":{}}})", i ? "," : "", i, i % 3);
  }
  // The comparison has to order by downloads alone, descending. A tie-breaker here, or a stable
  // sort, could arrange equal counts differently from the listing.
  std::sort(modules.begin(), modules.end(),
            [](const auto& a, const auto& b) { return a.downloads > b.downloads; });
  std::string ids;
  for (const registry::CorvaneModule& module : modules)
    ids.append("- moduleID: ").append(module.id).append("\n");
  std::string listed;
  // The body was left open after its last module; the closing brackets are added only here.
  std::string text = search(body + "]}", "q");
  // Every entry follows a separator; the legend's line does not.
  constexpr std::string_view kEntryStart = "---\n\n- moduleID: ";
  for (size_t at = text.find(kEntryStart); at != std::string::npos; at = text.find(kEntryStart, at + 1)) {
    // Skips the five characters of "---\n\n" to land on the entry's "- moduleID: " line. The
    // substring below runs up to and including the line break, matching how the expected ids were
    // built.
    size_t line = at + 5;
    listed += text.substr(line, text.find('\n', line) + 1 - line);
  }
  EXPECT_EQ(listed, ids);
}

// The count is the largest signed 64-bit integer. Going through a double would round it up to
// 9223372036854775808, so the test shows that it stays an integer from decoding to printing. The
// missing description prints as an empty value and the missing published_at as the zero time.
TEST_F(ModuleRender, SearchWithOneModuleAndNoQuery) {
  std::string text = search(
      R"({"modules":[{"id":"n/m/p/1.0.0","name":"m","downloads":9223372036854775807,"verified":true}]})", "");
  EXPECT_EQ(text,
            module_test::searchHeader("") +
                "- moduleID: n/m/p/1.0.0\n- Name: m\n- Description: \n- Downloads: 9223372036854775807\n"
                "- Verified: true\n- Published: 0001-01-01 00:00:00 +0000 UTC\n---\n\n");
  // Spells out the first line once more without searchHeader, so the space left before the line
  // break by an empty query is pinned by a literal.
  EXPECT_TRUE(text.starts_with("Available Corvane Modules (top matches) for \n\n"));
}

// What the details tests with this namespace, name and version expect before the first section.
// The pipe in the description stays unescaped here, since this is running text and not a table
// cell.
constexpr const char* kBareHeading =
    "# registry://modules/ns/mod\n\n**Description:** Desc | with pipe\n\n**Module Version:** 1.2.3\n\n"
    "**Namespace:** ns\n\n**Source:** https://example.com/ns/mod\n\n";

// The root's name differs from the module's, and the heading must use the module's own "mod".
// Entries named "hidden" sit in submodules and examples to show up if their inputs or outputs were
// ever rendered.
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
  EXPECT_EQ(details(body), kBareHeading + golden("modules/details_every_section.md"));
}

TEST_F(ModuleRender, DetailsLeavesOutEmptySections) {
  // Deliberately an unfinished object ending in a comma: each case's rest adds the remaining
  // members and the closing brace.
  const std::string head =
      R"({"namespace":"ns","name":"mod","version":"1.2.3","description":"Desc | with pipe",
    "source":"https://example.com/ns/mod",)";
  // A section appears only when its list has entries; empty, null and absent lists all leave it
  // out, heading included. Submodules alone add nothing. Within a row, a default of "" prints as
  // an empty pair of backquotes and a missing one as <nil>, so the two stay distinguishable.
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
    EXPECT_EQ(details(head + c.rest), kBareHeading + c.sections) << c.what;
  }
}

// A null body decodes like an empty object instead of failing. With namespace and name both empty,
// their separators remain, which gives the two slashes at the end of the heading.
TEST_F(ModuleRender, DetailsOfAnEmptyAnswerStillHasTheHeadingAndLabels) {
  for (const char* body : {"{}", "null"}) {
    EXPECT_EQ(details(body),
              "# registry://modules//\n\n**Description:** \n\n**Module Version:** \n\n**Namespace:** \n\n"
              "**Source:** \n\n")
        << body;
  }
}

// ---- What the module tools make of answers they cannot render

class ModuleToolFailures : public testing::Test {
 protected:
  // The failure of a search for "q w" that the registry answers with `body`.
  Error searchFailure(std::string body) {
    // The key is the full request target the tool has to build: the query "q w" percent-encoded as
    // q%20w between single quotes, followed by the offset.
    FakeRegistryApi registry({{"/v1/modules/search?q='q%20w'&offset=0", {.body = std::move(body)}}},
                             log_.logger());
    calls::Call call;
    const tools::SearchModulesArgs args{.moduleQuery = "q w"};
    Result<mcp::ToolResult> text = runAsync(tools::searchModules(call, args, registry.api, log_.logger()));
    // An unexpected success becomes an error reading "no failure", which does not match the text
    // the tests expect, so it shows up as a failed check and not as an access to a missing error.
    return text ? makeError("no failure") : std::move(text).error();
  }
  // The failure of the details of "ns/mod/aws/1.0.0" that the registry answers with `body`.
  Error detailsFailure(std::string body) {
    // The module ID goes into the path with its slashes intact, as four segments after
    // /v1/modules/.
    FakeRegistryApi registry({{"/v1/modules/ns/mod/aws/1.0.0?offset=0", {.body = std::move(body)}}},
                             log_.logger());
    calls::Call call;
    const tools::ModuleDetailsArgs args{.moduleID = "ns/mod/aws/1.0.0"};
    Result<mcp::ToolResult> text = runAsync(tools::moduleDetails(call, args, registry.api, log_.logger()));
    return text ? makeError("no failure") : std::move(text).error();
  }

  // Shared by the fake registry and the tool under test; as a fixture member it outlives the
  // registry object that each helper creates.
  CapturedLog log_;
};

// The decoder's or the empty listing's text, under the tool's context.
TEST_F(ModuleToolFailures, SearchFailures) {
  // Two kinds of failure meet here: bodies that decode but hold no modules, where absent, null and
  // empty lists count alike, and bodies the decoder rejects. A null body belongs to the first
  // kind, an empty body to the second.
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
    Error error = searchFailure(c.body);
    // Stops before the dereference below if the tool returned an error without a cause.
    ASSERT_NE(error.cause, nullptr) << c.what;
    const Error& cause = *error.cause;
    // The outer text repeats the cause's text in full after its own context. For an empty list it
    // reads "unmarshalling modules for moduleName: q w: no modules found for query: q w".
    EXPECT_EQ(error.text, "unmarshalling modules for moduleName: q w: " + cause.text) << c.what;
    if (c.decodes) {
      EXPECT_EQ(cause.text, "no modules found for query: q w") << c.what;
    } else {
      // Decoding the same body directly supplies the expected message, so a change in the
      // decoder's wording does not break this test; only the prefixes added by the tool are fixed
      // here.
      Result<json::Parsed<registry::CorvaneModules>> decoded =
          json::decodeParsed<registry::CorvaneModules>(std::string(c.body));
      ASSERT_FALSE(decoded.ok()) << c.what;
      EXPECT_EQ(cause.text, "unmarshalling modules: " + decoded.error().text) << c.what;
      // Rejected bodies give a chain of three: the tool's context, the "unmarshalling modules"
      // error, and one more cause beneath it.
      ASSERT_NE(cause.cause, nullptr) << c.what;
    }
  }
}

// The submodules case matters although submodules are never printed: they are still decoded, so a
// wrongly typed field there fails the whole answer. The other bodies cover a bad time, text where
// a boolean belongs, broken JSON and two wrong top-level types.
TEST_F(ModuleToolFailures, DetailsDecodeFailuresCarryTheDecoderMessage) {
  for (const char* body : {R"({"published_at":"yesterday"})", R"({"root":{"inputs":[{"required":"yes"}]}})",
                           R"({"submodules":[{"empty":1}]})", "{", "[]", "\"text\""}) {
    Error error = detailsFailure(body);
    ASSERT_NE(error.cause, nullptr) << body;
    Result<registry::CorvaneModuleVersionDetails> decoded =
        json::decodeRecord<registry::CorvaneModuleVersionDetails>(body);
    ASSERT_FALSE(decoded.ok()) << body;
    // Checks the cause alone; the outer context is not compared here. As in the search test, the
    // decoder's part of the message comes from decoding the body again.
    EXPECT_EQ(error.cause->text, "unmarshalling module details: " + decoded.error().text) << body;
  }
}

}  // namespace
