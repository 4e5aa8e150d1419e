/*
 * Pins down the JSON library from both ends: the exact bytes its writer produces, and what its
 * reader, record decoder, time parser and member lookup accept, repair or refuse. Most tests are
 * tables of input and expected output run through one loop, with the failing input printed beside
 * the mismatch. Inner and Outer exist for the decoder tests; their json::Fields specialisations
 * map JSON names to members and must be declared before decodeRecord is used with them. The number
 * tests check the writer against two independent helpers built on the C library, so an expected
 * text that is itself wrong also shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/document.h"
#include "json/member_text.h"
#include "json/writer.h"

namespace {

// The two integer widths let the tests tell an int64 overflow from an int32 one.
struct Inner {
  std::string name;
  int64_t downloads = 0;
  int32_t small = 0;
  bool featured = false;
};

// Has one field of each kind the decoder treats differently: a string, a list of records, a nested
// record, a value of any type, a time and a list of strings.
struct Outer {
  std::string version;
  std::vector<Inner> items;
  Inner single;
  json::Value any;
  json::Time when;
  std::vector<std::string> tags;
};

}  // namespace

template <>
struct json::Fields<Inner> {
  // This name shows up in error texts, for example "[]Inner" for the type of a list of these
  // records.
  static constexpr std::string_view name = "Inner";
  static constexpr auto list =
      std::make_tuple(json::field("name", &Inner::name), json::field("downloads", &Inner::downloads),
                      json::field("small", &Inner::small), json::field("featured", &Inner::featured));
};

template <>
struct json::Fields<Outer> {
  // Error paths start with this name, as in "Outer.items.downloads", so changing it breaks the
  // expected messages in TypeMismatchesFail.
  static constexpr std::string_view name = "Outer";
  static constexpr auto list =
      std::make_tuple(json::field("version", &Outer::version), json::field("items", &Outer::items),
                      json::field("single", &Outer::single), json::field("any", &Outer::any),
                      json::field("when", &Outer::when), json::field("tags", &Outer::tags));
};

namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xffz\xc3", "\"a\\ufffdz\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    json::appendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Long runs are scanned eight bytes at a time: each case again at every offset in a run.
  for (const auto& c : cases) {
    // Eighteen offsets put the start of a case at every position within an eight-byte block at
    // least twice, so an escape is met at the front, middle and end of a block and across the
    // boundary between two.
    for (size_t offset = 0; offset < 18; ++offset) {
      // The padding adds up to 19 characters whatever the offset, so at least two plain characters
      // always follow the case.
      std::string before(offset, 'a'), after(19 - offset, 'z');
      std::string out;
      json::appendString(out, before + c.in + after);
      // Drops the surrounding quotes of the expected text so that the padding can go inside them.
      std::string_view inner = std::string_view(c.out).substr(1, c.out.size() - 2);
      EXPECT_EQ(out, "\"" + before + std::string(inner) + after + "\"") << c.in << " at " << offset;
    }
  }
}

// The form changes at two limits: 1e20 is written out in full but 1e21 with an exponent, and 1e-6
// is written out but 1e-7 is not. Whole numbers have no decimal point, and an exponent carries its
// sign but no padding zero.
TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {{1, "1"},
               {7.0, "7"},
               {-0.5, "-0.5"},
               {0.1, "0.1"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {1e-6, "0.000001"},
               {1e-7, "1e-7"},
               {123456789.125, "123456789.125"},
               {9007199254740993.0, "9007199254740992"},
               {1.5e300, "1.5e+300"},
               {-2.5e-10, "-2.5e-10"},
               {0, "0"}};
  for (const auto& c : cases) {
    std::string out;
    json::appendNumber(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// The fewest significant digits with which `number` reads back the same, found by trying each.
int fewestDigits(double number) {
  // The loop ends by 17 digits for a finite double, since that many always identify it. NaN must
  // not be passed: it never equals itself, so the loop would not end.
  for (int precision = 1;; ++precision) {
    char text[64];
    // The precision of %e counts the digits after the point, and one more stands before it; hence
    // the minus one.
    std::snprintf(text, sizeof text, "%.*e", precision - 1, number);
    if (std::strtod(text, nullptr) == number) return precision;
  }
}

// The significant digits of written decimal text: no sign, point or exponent, no leading zeros,
// and no trailing zeros (they only pad a whole number).
std::string significantDigits(std::string_view text) {
  // For example "-0.000001234" gives "1234", and "12345678901234567000" gives the 17 digits up to
  // the last 7.
  std::string digits;
  // Without an exponent find returns npos, and substr then takes the whole text.
  for (char c : text.substr(0, text.find('e'))) {
    // A zero is skipped while nothing has been collected yet, which covers those before the point
    // as well as those right after it in 0.0012. Zeros between other digits are kept.
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero itself loses all its digits above but counts as one, which agrees with fewestDigits(0).
  return digits.empty() ? "0" : digits;
}

// Numbers as the reader meets them, written back: the shortest text that reads back to the same
// double, in plain decimal form from 1e-6 up to (not including) 1e21.
TEST(JsonNumbers, ReadAndWrittenInShortestForm) {
  // The inputs sit at the edges: integers around 2^53, 2^63 and 2^64, both ends of the plain
  // decimal range, the smallest and largest doubles, and negative zero.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"9007199254740993", "9007199254740992"},  // 2^53 + 1 has no double of its own
      {"100000000000000000000", "100000000000000000000"},
      {"12345678901234567890", "12345678901234567000"},
      {"-12345678901234567890", "-12345678901234567000"},
      {"9223372036854775807", "9223372036854776000"},
      {"18446744073709551615", "18446744073709552000"},
      {"18446744073709551616", "18446744073709552000"},  // beyond 64 bits: read as a double
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"999999999999999868928", "999999999999999900000"},  // the largest double below 1e21
      {"1e21", "1e+21"},
      {"1.5e20", "150000000000000000000"},
      {"123456789012345.6789", "123456789012345.67"},
      {"0.1", "0.1"},
      {"0.3", "0.3"},
      {"-1234.5678", "-1234.5678"},
      {"0.000001234", "0.000001234"},
      {"1e-6", "0.000001"},
      {"9.99e-7", "9.99e-7"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"7.0", "7"},
      {"0", "0"},
      {"-0.0", "-0"},
  };
  for (const Case& c : cases) {
    Result<json::Value> read = json::parseValue(c.in);
    ASSERT_TRUE(read.ok()) << c.in << ": " << read.error().text;
    ASSERT_TRUE(read->isNumber()) << c.in;
    const double number = *read->asNumber();
    // strtod serves as the reference for correct rounding, independent of the reader under test.
    EXPECT_EQ(number, std::strtod(c.in.c_str(), nullptr)) << c.in << " is read as the nearest double";

    const std::string out = json::toJson(*read);
    EXPECT_EQ(out, c.out) << c.in;
    const double back = std::strtod(out.c_str(), nullptr);
    // Negative zero compares equal to zero, so the sign bit is compared separately; otherwise
    // writing "-0.0" as "0" would pass.
    EXPECT_TRUE(back == number && std::signbit(back) == std::signbit(number)) << out << " reads back";
    // Reading back correctly is not enough, as 0.1 written with 17 digits would too. The digit
    // count has to match the minimum.
    EXPECT_EQ(significantDigits(out).size(), static_cast<size_t>(fewestDigits(number))) << out;
  }
}

// Sorting applies at every depth, as the inner object shows, while array order is kept. The number
// is written from its value, so 2.50 loses its last zero.
TEST(JsonWriter, ValuesSortObjectMembers) {
  auto v = json::parseValue(R"({"b":[1,true,null],"a":{"z":"x","m":2.50},"c":"<"})");
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ(json::toJson(*v), R"({"a":{"m":2.5,"z":"x"},"b":[1,true,null],"c":"\u003c"})");
}

// Whitespace may surround the value, but a second value, trailing text, a missing value or a
// trailing comma is an error. Empty input has a message of its own, checked after the loop.
TEST(JsonReader, ExactlyOneValue) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"{}", true},        {"  [1, 2] \r\n", true}, {"null", true},   {"\"s\"", true},
               {"", false},         {"   \n", false},        {"{} {}", false}, {"{\"a\":1}x", false},
               {"{\"a\":}", false}, {"[1,]", false},         {"tru", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(json::Document::parse(c.text).ok(), c.ok) << c.text;
  }
  EXPECT_EQ(json::Document::parse("").error().text, "unexpected end of JSON input");
}

TEST(JsonReader, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because b is a hex digit: written together, \xfe and b would form one
  // escape.
  auto v = json::parseValue(
      "{\"k\":\"a\xff\xfe"
      "b\"}");
  ASSERT_TRUE(v.ok()) << v.error().text;
  // Each of the two bad bytes gets its own U+FFFD; they are not merged into one.
  EXPECT_EQ(*json::stringMember(*v->asObject(), "k"),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");

  // Every repair still applies when the text also needs another one.
  auto mixed = json::parseValue("[\"\xc3\", 123456789012345678901234, \"\\ud800\"]");
  ASSERT_TRUE(mixed.ok()) << mixed.error().text;
  // The text holds three things a strict parser could refuse: a cut-off UTF-8 sequence, an integer
  // beyond 64 bits and a lone surrogate escape. A repair that started again from the original text
  // would lose the earlier ones.
  EXPECT_EQ(*mixed->asArray()->at(0).asString(), "\xef\xbf\xbd");
  EXPECT_EQ(*mixed->asArray()->at(1).asNumber(), 123456789012345678901234.0);
  EXPECT_EQ(*mixed->asArray()->at(2).asString(), "\xef\xbf\xbd");
}

// A high surrogate followed directly by a low one forms a single character. In the fourth case the
// first high surrogate is followed by another high one, so it alone is replaced and the pair after
// it must stay whole.
TEST(JsonReader, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    std::string text, value;
  } cases[] = {
      {R"(["\ud800"])", "\xef\xbf\xbd"},
      {R"(["a\udc00b"])",
       "a\xef\xbf\xbd"
       "b"},
      {R"(["\ud83d\ude00"])", "\xf0\x9f\x98\x80"},
      {R"(["\ud800\ud83d\ude00"])", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto v = json::parseValue(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text;
    EXPECT_EQ(*v->asArray()->at(0).asString(), c.value) << c.text;
  }
  // The tolerance covers surrogates; an escape without hex digits is still a syntax error.
  EXPECT_FALSE(json::parseValue(R"(["\uZZZZ"])").ok());
}

TEST(JsonReader, DeepNestingFailsWithoutCrashing) {
  // The brackets balance, so the text is valid JSON and its depth is the reason it is refused.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(json::Document::parse(deep).ok());
}

TEST(JsonReader, RepeatedMembersKeepTheLast) {
  auto v = json::parseValue(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v->asObject()->at("a").asNumber(), 2);
}

// Names match in any case, so "VERSION" and "version" both fill the same field and the later one
// wins; "Small" reaches small in the same way. Unknown members are skipped together with whatever
// they contain.
TEST(JsonDecode, RecordRules) {
  auto r = json::decodeRecord<Outer>(
      R"({"VERSION":"a","version":"b","unknown":{"deep":[1]},"items":[{"name":"x","downloads":5000000000,"Small":-7,"featured":true},null],
          "single":{"name":"s"},"single":{"downloads":3},"any":{"k":[1,"2"]},"when":"2023-04-05T06:07:08.12+02:00","tags":["t1","t2"]})");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->version, "b");
  ASSERT_EQ(r->items.size(), 2u);
  // Five thousand million does not fit in 32 bits, so this fails if the value passes through a
  // narrower type.
  EXPECT_EQ(r->items[0].downloads, 5000000000);
  EXPECT_EQ(r->items[0].small, -7);
  EXPECT_TRUE(r->items[0].featured);
  // A null element still takes its place in the list, as a record with default values.
  EXPECT_EQ(r->items[1].name, "");
  EXPECT_EQ(r->single.name, "s");  // a repeated object member fills the same record
  EXPECT_EQ(r->single.downloads, 3);
  EXPECT_EQ(json::toJson(r->any), R"({"k":[1,"2"]})");
  EXPECT_TRUE(r->when.set);
  // The fraction is scaled by its number of digits: .12 of a second is 120,000,000 nanoseconds,
  // not 12.
  EXPECT_EQ(r->when.nanosecond, 120000000);
  // The offset is kept with the time: +02:00 is 2 * 3600 seconds.
  EXPECT_EQ(r->when.offsetSeconds, 7200);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"t1", "t2"}));
}

TEST(JsonDecode, NullAndAbsentLeaveFieldsEmpty) {
  // A null document, an empty object and members that are null all succeed and leave the defaults
  // in place.
  for (std::string body : {"null", "{}", R"({"version":null,"items":null,"single":null,"when":null})"}) {
    auto r = json::decodeRecord<Outer>(body);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().text;
    EXPECT_EQ(r->version, "");
    EXPECT_TRUE(r->items.empty());
    EXPECT_FALSE(r->when.set);
    EXPECT_TRUE(r->any.isNull());
  }
}

// An error names the JSON type found, the path to the field and the type expected. The path goes
// through lists without an index, as in Outer.items.downloads. Integer fields take integer
// notation alone, so 1.0 and 1e3 are refused although their values are whole. 2147483648 and
// 9223372036854775808 are each one more than their field's type can hold, and those messages quote
// the number.
TEST(JsonDecode, TypeMismatchesFail) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into value of type Outer"},
      {"\"x\"", "json: cannot unmarshal string into value of type Outer"},
      {R"({"version":1})", "json: cannot unmarshal number into field Outer.version of type string"},
      {R"({"items":[{"downloads":"5"}]})",
       "json: cannot unmarshal string into field Outer.items.downloads of type int64"},
      {R"({"items":[{"downloads":1.0}]})",
       "json: cannot unmarshal number with a fraction or exponent into field Outer.items.downloads of type "
       "int64"},
      {R"({"items":[{"downloads":1e3}]})",
       "json: cannot unmarshal number with a fraction or exponent into field Outer.items.downloads of type "
       "int64"},
      {R"({"items":[{"small":2147483648}]})",
       "json: cannot unmarshal number 2147483648 into field Outer.items.small of type int32"},
      {R"({"items":[{"downloads":9223372036854775808}]})",
       "json: cannot unmarshal number 9223372036854775808 into field Outer.items.downloads of type int64"},
      {R"({"items":{}})", "json: cannot unmarshal object into field Outer.items of type []Inner"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field Outer.tags of type string"},
      {R"({"single":{"featured":"yes"}})",
       "json: cannot unmarshal string into field Outer.single.featured of type bool"},
      {R"({"when":"2023-04-05"})",
       "json: cannot parse \"2023-04-05\" as an RFC 3339 time into field Outer.when"},
      {R"({"when":5})", "json: cannot unmarshal number into field Outer.when of type Time"},
  };
  for (const auto& c : cases) {
    auto r = json::decodeRecord<Outer>(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().text, c.error) << c.body;
  }
}

// The letters T and Z must be upper case, an offset needs its colon, a fraction needs at least one
// digit, and some zone must be given. The day is checked against the calendar: 29 February passes
// in 2024 but not in 2023.
TEST(JsonTime, Rfc3339Forms) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"2023-04-05T06:07:08Z", true},      {"2023-04-05T06:07:08.123456789Z", true},
               {"2023-04-05T06:07:08-05:30", true}, {"2024-02-29T00:00:00Z", true},
               {"2023-02-29T00:00:00Z", false},     {"2023-04-05 06:07:08Z", false},
               {"2023-04-05T06:07:08", false},      {"2023-04-05T24:00:00Z", false},
               {"2023-04-05T06:07:08.Z", false},    {"2023-04-05T06:07:08+0200", false},
               {"2023-13-05T06:07:08Z", false},     {"2023-04-05T06:07:08Zx", false},
               {"2023-04-05t06:07:08z", false}};
  for (const auto& c : cases) EXPECT_EQ(json::parseRfc3339(c.text).has_value(), c.ok) << c.text;
  auto t = json::parseRfc3339("1970-01-02T01:00:00+01:00");
  ASSERT_TRUE(t);
  // One o'clock at +01:00 is midnight UTC, exactly one day after the epoch: 90000 - 3600 = 86400.
  EXPECT_EQ(json::unixSeconds(*t), 86400);
}

}  // namespace

namespace {

// Writing a parsed element directly gives the bytes of writing its decoded value.
TEST(JsonWriter, ElementsAreWrittenAsTheirValues) {
  for (std::string_view text :
       {R"(null)", R"(true)", R"(7.0)", R"(-0.5)", R"(12345678901234567890)", R"(1e300)", R"("a<b>&\u2028")",
        R"([1,[2,[]],{}])", R"({"b":1,"a":{"d":[],"c":null}})", R"({"x":1,"x":2,"a":3})",
        R"({"":0,"A":1,"a":2})"}) {
    Result<json::Document> document = json::Document::parse(text);
    ASSERT_TRUE(document) << text;
    std::string direct;
    json::appendElement(direct, document->root());
    // The direct path has no sorted map to rely on, so {"x":1,"x":2,"a":3} shows whether it orders
    // members and settles a repeated name as the Value path does.
    EXPECT_EQ(direct, json::toJson(json::toValue(document->root()))) << text;
  }
}

// The separators between members and elements at every depth, keys escaped as strings are,
// empty containers and members spliced from an object already written.
TEST(JsonWriter, SeparatorsEscapingAndNesting) {
  // The lambdas capture nothing, which is what lets them convert to this plain function pointer.
  struct Case {
    const char* label;
    void (*write)(json::Writer&);
    std::string_view json;
  };
  const Case cases[] = {
      {"empty object", [](json::Writer& w) { w.beginObject().endObject(); }, "{}"},
      {"empty array", [](json::Writer& w) { w.beginArray().endArray(); }, "[]"},
      {"scalars in order",
       [](json::Writer& w) {
         // Inside an object a key comes before each value. raw() text is inserted as it stands and
         // counts as one value for the commas.
         w.beginObject().key("s").string("x").key("n").number(-1.5).key("t").boolean(true);
         w.key("f").boolean(false).key("z").null().key("r").raw("[1,2]").endObject();
       },
       R"({"s":"x","n":-1.5,"t":true,"f":false,"z":null,"r":[1,2]})"},
      {"keys and strings escaped",
       [](json::Writer& w) { w.beginObject().key("a\"<b\n").string("</script>&").endObject(); },
       R"({"a\"\u003cb\n":"\u003c/script\u003e\u0026"})"},
      {"nested empties take no comma",
       [](json::Writer& w) {
         // The comma before "b" has to come from the outer object having a member, not from the
         // empty object just closed.
         w.beginObject().key("a").beginObject().endObject().key("b").beginArray().endArray().endObject();
       },
       R"({"a":{},"b":[]})"},
      {"arrays of objects and arrays",
       [](json::Writer& w) {
         w.beginArray().beginObject().key("k").number(1).endObject().beginObject().endObject();
         w.beginArray().string("x").string("y").endArray().number(0).endArray();
       },
       R"([{"k":1},{},["x","y"],0])"},
      {"a closed nested value leaves the outer comma state",
       [](json::Writer& w) {
         // Two levels close before "next"; the writer must then still know that the outermost
         // object already has a member.
         w.beginObject().key("deep").beginObject().key("a").beginArray().number(1).endArray().endObject();
         w.key("next").number(2).endObject();
       },
       R"({"deep":{"a":[1]},"next":2})"},
      {"values and parsed elements",
       [](json::Writer& w) {
         json::Object object{{"b", 1}, {"a", "x"}};
         // The parsed document stays in a local because its root element refers to memory the
         // document owns.
         Result<json::Document> id = json::Document::parse(R"({"y":1,"x":[true]})");
         w.beginObject().key("v").value(json::Value(object)).key("e").element(id->root()).endObject();
       },
       R"({"v":{"a":"x","b":1},"e":{"x":[true],"y":1}})"},
      {"members spliced after and before others",
       [](json::Writer& w) {
         // members() takes a complete object and inserts what lies between its braces, so a comma
         // is needed on both sides here.
         w.beginObject()
             .key("first")
             .number(1)
             .members(R"({"m":2,"n":[3]})")
             .key("last")
             .number(4)
             .endObject();
       },
       R"({"first":1,"m":2,"n":[3],"last":4})"},
      {"spliced members first, and an empty splice adds nothing",
       [](json::Writer& w) {
         // If the empty splice counted as a member, a stray comma would appear before "k".
         w.beginObject().members(R"({"m":2})").members("{}").key("k").number(3).endObject();
       },
       R"({"m":2,"k":3})"},
  };
  for (const Case& c : cases) {
    // Existing content shows that the writer appends to the string and does not clear it.
    std::string out = "prefix:";
    json::Writer writer(out);
    c.write(writer);
    EXPECT_EQ(out, "prefix:" + std::string(c.json)) << c.label;
  }
}

}  // namespace

// A member's text as it was written, found as the record decoders find members.
TEST(JsonMemberText, FindsTheMembersSourceText) {
  // Source text keeps what a double would lose: 9007199254740993 comes back digit for digit and
  // 7.0 keeps its fraction. Spaces around the value are left out. An "id" inside a nested object
  // or array does not count, a brace inside a string does not end the value, and text that is not
  // an object has no members.
  struct Case {
    std::string_view json;
    std::string_view key;
    std::optional<std::string_view> text;
  } cases[] = {
      {R"({"id":9007199254740993})", "id", "9007199254740993"},
      {R"({"jsonrpc":"2.0", "id" : 12345678901234567890 ,"method":"ping"})", "id", "12345678901234567890"},
      {R"({"id":7.0})", "id", "7.0"},
      {R"({"id":"a\"b\u0063"})", "id", R"("a\"b\u0063")"},
      {R"({"params":{"id":1},"id":{"a":[1,"}"]}})", "id", R"({"a":[1,"}"]})"},
      {R"({"id":1,"id":2})", "id", "2"},         // the last counts
      {R"({"ID":1,"id":2,"Id":3})", "id", "2"},  // exact spelling first
      {R"({"ID":1,"Id":3})", "id", "3"},         // else the last in any case
      {R"({"idx":1,"i":2})", "id", std::nullopt},
      {R"({"\u0069d":1})", "id", std::nullopt},  // names with escapes are not matched
      {R"([{"id":1}])", "id", std::nullopt},
      {R"( {} )", "id", std::nullopt},
      {R"({"a":[{"id":5}],"id":null})", "id", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::memberText(c.json, c.key), c.text) << c.json;
}
