/*
 * Moves the text into a result whose isError stays false.
 */
#include "mcp/catalogue.h"

#include <utility>

namespace mcp {

ToolResult textResult(std::string text) {
  ToolResult result;
  result.content.push_back(TextContent{std::move(text)});
  return result;
}

}  // namespace mcp
