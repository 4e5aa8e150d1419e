/*
 * Compares the JSON written for catalogue items and results with exact strings, so member order
 * and escaping are part of what is checked. Each item passes through a small helper that collects
 * the appended text in a fresh string.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/catalogue.h"
#include "mcp/catalogue_json.h"

namespace {

// Takes any of the append functions as an argument, so one helper serves items of different types.
template <class T, class Append>
std::string render(const T& item, Append append) {
  std::string out;
  append(out, item);
  return out;
}

TEST(ToolDefinitionJson, TitleComesFirstWhenSet) {
  mcp::ToolDefinition tool{.name = "t"};
  tool.annotations.title = "Title";
  EXPECT_EQ(
      render(tool, mcp::appendToolJson),
      R"({"annotations":{"title":"Title","readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,)"
      R"("openWorldHint":true},"inputSchema":{"properties":{},"type":"object"},"name":"t"})");
}

TEST(CatalogueJson, ResourcesTemplatesAndResults) {
  EXPECT_EQ(render(mcp::Resource{"u://a", "A", "", ""}, mcp::appendResourceJson),
            R"({"uri":"u://a","name":"A"})");
  EXPECT_EQ(render(mcp::Resource{"u://a", "A", "d", "text/markdown"}, mcp::appendResourceJson),
            R"({"uri":"u://a","name":"A","description":"d","mimeType":"text/markdown"})");
  EXPECT_EQ(render(mcp::ResourceTemplate{"u://{x}", "X", "", "text/plain"}, mcp::appendTemplateJson),
            R"({"uriTemplate":"u://{x}","name":"X","mimeType":"text/plain"})");
  EXPECT_EQ(render(mcp::ResourceTemplate{"u://{x}", "X", "d", ""}, mcp::appendTemplateJson),
            R"({"uriTemplate":"u://{x}","name":"X","description":"d"})");

  EXPECT_EQ(render(mcp::textResult("a<b"), mcp::appendToolResultJson),
            R"({"content":[{"type":"text","text":"a\u003cb"}]})");
  mcp::ToolResult failed = mcp::textResult("x");
  failed.isError = true;
  EXPECT_EQ(render(failed, mcp::appendToolResultJson),
            R"({"content":[{"type":"text","text":"x"}],"isError":true})");

  std::vector<mcp::ResourceTextItem> contents{{"u://a", "text/markdown", "# A"}, {"u://b", "", "b\n"}};
  EXPECT_EQ(
      render(contents, mcp::appendResourceContentsJson),
      R"({"contents":[{"uri":"u://a","mimeType":"text/markdown","text":"# A"},{"uri":"u://b","text":"b\n"}]})");
}

}  // namespace
