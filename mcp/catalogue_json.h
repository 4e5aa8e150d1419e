// The wire forms of catalogue items and handler results, in their fixed member orders.
#pragma once

#include <string>
#include <vector>

#include "json/writer.h"
#include "mcp/catalogue.h"

namespace mcp {

// Each writes one item as the next value of `writer` (a listing's element), as `era` lists it: the
// 2026-07-28 era adds the titles and a tool's outputSchema.
void writeTool(json::Writer& writer, const ToolDefinition& tool, Era era);
void writeResource(json::Writer& writer, const Resource& resource, Era era);
void writeTemplate(json::Writer& writer, const ResourceTemplate& resourceTemplate, Era era);

// One item on its own, as a legacy listing holds it (for the tests that check single items).
void appendToolJson(std::string& out, const ToolDefinition& tool);
void appendResourceJson(std::string& out, const Resource& resource);
void appendTemplateJson(std::string& out, const ResourceTemplate& resourceTemplate);

void appendToolResultJson(std::string& out, const ToolResult& result);
void appendResourceContentsJson(std::string& out, const std::vector<ResourceTextItem>& contents);

}  // namespace mcp
