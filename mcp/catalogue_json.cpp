#include "mcp/catalogue_json.h"

#include "json/writer.h"

namespace mcp {

namespace {

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// `,"key":` — every member but the first of an object.
void appendKey(std::string& out, std::string_view key) {
  out += ',';
  json::appendString(out, key);
  out += ':';
}

void appendAnnotations(std::string& out, const ToolAnnotations& annotations) {
  out += '{';
  if (!annotations.title.empty()) {
    out += "\"title\":";
    json::appendString(out, annotations.title);
    out += ',';
  }
  out += "\"readOnlyHint\":";
  appendBool(out, annotations.readOnlyHint);
  appendKey(out, "destructiveHint");
  appendBool(out, annotations.destructiveHint);
  appendKey(out, "idempotentHint");
  appendBool(out, annotations.idempotentHint);
  appendKey(out, "openWorldHint");
  appendBool(out, annotations.openWorldHint);
  out += '}';
}

void appendInputSchema(std::string& out, const ToolDefinition& tool) {
  out += "{\"properties\":";
  json::appendValue(out, json::Value(tool.properties));
  if (!tool.required.empty()) {
    appendKey(out, "required");
    out += '[';
    for (size_t i = 0; i < tool.required.size(); ++i) {
      if (i > 0) out += ',';
      json::appendString(out, tool.required[i]);
    }
    out += ']';
  }
  out += ",\"type\":\"object\"}";
}

void appendOptional(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  appendKey(out, key);
  json::appendString(out, value);
}

}  // namespace

void appendToolJson(std::string& out, const ToolDefinition& tool) {
  out += "{\"annotations\":";
  appendAnnotations(out, tool.annotations);
  appendOptional(out, "description", tool.description);
  appendKey(out, "inputSchema");
  appendInputSchema(out, tool);
  appendKey(out, "name");
  json::appendString(out, tool.name);
  out += '}';
}

void appendResourceJson(std::string& out, const Resource& resource) {
  out += "{\"uri\":";
  json::appendString(out, resource.uri);
  appendKey(out, "name");
  json::appendString(out, resource.name);
  appendOptional(out, "description", resource.description);
  appendOptional(out, "mimeType", resource.mimeType);
  out += '}';
}

void appendTemplateJson(std::string& out, const ResourceTemplate& resourceTemplate) {
  out += "{\"uriTemplate\":";
  json::appendString(out, resourceTemplate.uriTemplate);
  appendKey(out, "name");
  json::appendString(out, resourceTemplate.name);
  appendOptional(out, "description", resourceTemplate.description);
  appendOptional(out, "mimeType", resourceTemplate.mimeType);
  out += '}';
}

void appendToolResultJson(std::string& out, const ToolResult& result) {
  out += "{\"content\":[";
  for (size_t i = 0; i < result.content.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"type\":\"text\",\"text\":";
    json::appendString(out, result.content[i].text);
    out += '}';
  }
  out += ']';
  if (result.isError) out += ",\"isError\":true";
  out += '}';
}

void appendResourceContentsJson(std::string& out, const std::vector<ResourceTextItem>& contents) {
  out += "{\"contents\":[";
  for (size_t i = 0; i < contents.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"uri\":";
    json::appendString(out, contents[i].uri);
    appendOptional(out, "mimeType", contents[i].mimeType);
    appendKey(out, "text");
    json::appendString(out, contents[i].text);
    out += '}';
  }
  out += "]}";
}

}  // namespace mcp
