#include <gtest/gtest.h>

#include <string>

#include "mcp/base64.h"

namespace {

TEST(Base64, DecodesValidInput) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"bW9kdWxlRGV0YWlscw==", "moduleDetails"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zm9vYg=\n=", "foob"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const Case& c : cases) {
    Result<std::string> decoded = mcp::decodeBase64(c.in);
    ASSERT_TRUE(decoded.ok()) << c.in << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.out) << c.in;
  }
}

TEST(Base64, ReportsTheFaultyByteLikeGo) {
  struct Case {
    std::string in;
    int position;
  } cases[] = {
      {"%abc", 0},          // not in the alphabet
      {"Zm 9v", 2},         // white space other than line breaks
      {"Zm9", 0},           // unfinished quantum: counted from its start
      {"Zm9vYg", 4},        // unfinished second quantum
      {"Z", 0},             // a lone symbol
      {"Zg=", 3},           // one padding byte missing: the end of input
      {"Zg=x", 2},          // second padding byte wrong
      {"Z===", 1},          // padding after one symbol
      {"Zm9v=", 4},         // padding at the start of a quantum
      {"Zg==Zg==", 4},      // data after padding
      {"Zm9=\nx", 5},       // data after padding and a line break
      {"Zm9vYmFy-A==", 8},  // URL alphabet is not accepted
  };
  for (const Case& c : cases) {
    Result<std::string> decoded = mcp::decodeBase64(c.in);
    ASSERT_FALSE(decoded.ok()) << c.in;
    EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(c.position))
        << c.in;
  }
}

TEST(Base64, EncodeRoundTrips) {
  for (std::string text : {"", "a", "ab", "abc", "resolveProviderDocID", "\xff\x00\x10"}) {
    std::string encoded = mcp::encodeBase64(text);
    EXPECT_EQ(encoded.size() % 4, 0u);
    Result<std::string> decoded = mcp::decodeBase64(encoded);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, text);
  }
  EXPECT_EQ(mcp::encodeBase64("moduleDetails"), "bW9kdWxlRGV0YWlscw==");
}

}  // namespace
