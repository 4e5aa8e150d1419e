#include "mcp/catalogue.h"

#include <utility>

namespace mcp {

namespace {

ToolOption withParameter(std::string name, std::string type, std::vector<PropertyOption> options) {
  return
      [name = std::move(name), type = std::move(type), options = std::move(options)](ToolDefinition& tool) {
        Property property;
        property.schema.insert_or_assign("type", json::Value(type));
        for (const PropertyOption& option : options) option(property);
        if (property.required) tool.required.push_back(name);
        tool.properties.insert_or_assign(name, json::Value(std::move(property.schema)));
      };
}

}  // namespace

PropertyOption description(std::string text) {
  return
      [text = std::move(text)](Property& p) { p.schema.insert_or_assign("description", json::Value(text)); };
}

PropertyOption required() {
  return [](Property& p) { p.required = true; };
}

PropertyOption enumValues(std::vector<std::string> values) {
  return [values = std::move(values)](Property& p) {
    json::Array items(values.begin(), values.end());
    p.schema.insert_or_assign("enum", json::Value(std::move(items)));
  };
}

PropertyOption defaultString(std::string value) {
  return
      [value = std::move(value)](Property& p) { p.schema.insert_or_assign("default", json::Value(value)); };
}

PropertyOption defaultNumber(double value) {
  return [value](Property& p) { p.schema.insert_or_assign("default", json::Value(value)); };
}

PropertyOption minimum(double value) {
  return [value](Property& p) { p.schema.insert_or_assign("minimum", json::Value(value)); };
}

ToolOption withDescription(std::string text) {
  return [text = std::move(text)](ToolDefinition& tool) { tool.description = text; };
}

ToolOption withAnnotations(ToolAnnotations annotations) {
  return [annotations = std::move(annotations)](ToolDefinition& tool) { tool.annotations = annotations; };
}

ToolOption withString(std::string name, std::vector<PropertyOption> options) {
  return withParameter(std::move(name), "string", std::move(options));
}

ToolOption withNumber(std::string name, std::vector<PropertyOption> options) {
  return withParameter(std::move(name), "number", std::move(options));
}

ToolDefinition newTool(std::string name, std::vector<ToolOption> options) {
  ToolDefinition tool;
  tool.name = std::move(name);
  for (const ToolOption& option : options) option(tool);
  return tool;
}

ToolResult textResult(std::string text) {
  ToolResult result;
  result.content.push_back(TextContent{std::move(text)});
  return result;
}

}  // namespace mcp
