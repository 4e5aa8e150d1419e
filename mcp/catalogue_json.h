// The wire forms of catalogue items and handler results, in their fixed member orders.
#pragma once

#include <string>
#include <vector>

#include "mcp/catalogue.h"

namespace mcp {

void appendToolJson(std::string& out, const ToolDefinition& tool);
void appendResourceJson(std::string& out, const Resource& resource);
void appendTemplateJson(std::string& out, const ResourceTemplate& resourceTemplate);
void appendToolResultJson(std::string& out, const ToolResult& result);
void appendResourceContentsJson(std::string& out, const std::vector<ResourceTextItem>& contents);

}  // namespace mcp
