// The wire forms of catalogue items and handler results, in their fixed member orders.
#pragma once

#include <string>
#include <vector>

#include "json/writer.h"
#include "mcp/catalogue.h"

namespace mcp {

// Each writes one item as the next value of `writer` (a listing's element).
void writeTool(json::Writer& writer, const ToolDefinition& tool);
void writeResource(json::Writer& writer, const Resource& resource);
void writeTemplate(json::Writer& writer, const ResourceTemplate& resourceTemplate);

// One item on its own, as a listing holds it (for the tests that check single items).
void appendToolJson(std::string& out, const ToolDefinition& tool);
void appendResourceJson(std::string& out, const Resource& resource);
void appendTemplateJson(std::string& out, const ResourceTemplate& resourceTemplate);

void appendToolResultJson(std::string& out, const ToolResult& result);
void appendResourceContentsJson(std::string& out, const std::vector<ResourceTextItem>& contents);

}  // namespace mcp
