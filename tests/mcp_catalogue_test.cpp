#include <gtest/gtest.h>

#include <string>

#include "mcp/catalogue.h"
#include "mcp/catalogue_json.h"

namespace {

template <class T, class Append>
std::string render(const T& item, Append append) {
  std::string out;
  append(out, item);
  return out;
}

TEST(ToolDefinitionJson, GetProviderDocsExample) {
  mcp::ToolDefinition tool = mcp::newTool(
      "getProviderDocs",
      {mcp::withDescription(
           "Fetches up-to-date documentation for a specific service from a Corvane provider. You "
           "must call 'resolveProviderDocID' first to obtain the exact cvprovider-compatible "
           "providerDocID required to use this tool."),
       mcp::withString("providerDocID",
                       {mcp::required(), mcp::description("Exact cvprovider-compatible providerDocID, (e.g., "
                                                          "'8894603', '8906901') retrieved from "
                                                          "'resolveProviderDocID'")})});
  EXPECT_EQ(
      render(tool, mcp::appendToolJson),
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},"description":"Fetches up-to-date documentation for a specific service from a Corvane provider. You must call 'resolveProviderDocID' first to obtain the exact cvprovider-compatible providerDocID required to use this tool.","inputSchema":{"properties":{"providerDocID":{"description":"Exact cvprovider-compatible providerDocID, (e.g., '8894603', '8906901') retrieved from 'resolveProviderDocID'","type":"string"}},"required":["providerDocID"],"type":"object"},"name":"getProviderDocs"})");
}

TEST(ToolDefinitionJson, ParameterOptionsAndOrder) {
  struct Case {
    const char* label;
    mcp::ToolDefinition tool;
    std::string json;
  } cases[] = {
      {"all options, members sorted, required in declaration order",
       mcp::newTool("t", {mcp::withString("zeta", {mcp::required()}),
                          mcp::withNumber("count", {mcp::minimum(1), mcp::defaultNumber(10), mcp::required(),
                                                    mcp::description("How many")}),
                          mcp::withString("kind", {mcp::enumValues({"b", "a"}), mcp::defaultString("b")})}),
       R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
       R"("inputSchema":{"properties":{"count":{"default":10,"description":"How many","minimum":1,"type":"number"},)"
       R"("kind":{"default":"b","enum":["b","a"],"type":"string"},"zeta":{"type":"string"}},)"
       R"("required":["zeta","count"],"type":"object"},"name":"t"})"},
      {"no required member when every parameter is optional, no description when empty",
       mcp::newTool("opt", {mcp::withString("a", {})}),
       R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
       R"("inputSchema":{"properties":{"a":{"type":"string"}},"type":"object"},"name":"opt"})"},
      {"a redeclared parameter replaces the earlier one",
       mcp::newTool("dup", {mcp::withString("a", {mcp::description("first")}), mcp::withNumber("a", {})}),
       R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
       R"("inputSchema":{"properties":{"a":{"type":"number"}},"type":"object"},"name":"dup"})"},
      {"no parameters", mcp::newTool("none", {mcp::withDescription("<&>")}),
       R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
       R"("description":"\u003c\u0026\u003e","inputSchema":{"properties":{},"type":"object"},"name":"none"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.tool, mcp::appendToolJson), c.json) << c.label;
}

TEST(ToolDefinitionJson, TitleComesFirstWhenSet) {
  mcp::ToolDefinition tool = mcp::newTool("t", {});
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
