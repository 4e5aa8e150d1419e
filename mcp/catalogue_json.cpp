/*
 * Serialises catalogue items and handler results by streaming members into a json::Writer. The
 * write functions add one value to a writer the caller already has, so several can follow one
 * another in an array; the append functions make their own writer over a string and produce a
 * complete value. Optional strings that are empty are left out instead of being written as "".
 * Members come out in the order of the calls, so moving a line changes the output.
 */
#include "mcp/catalogue_json.h"

namespace mcp {

namespace {

// Takes no era, so a title set here is written in legacy listings too, unlike the tool's own
// title. The four hints are written even at their defaults.
void writeAnnotations(json::Writer& writer, const ToolAnnotations& annotations) {
  writer.beginObject();
  if (!annotations.title.empty()) writer.key("title").string(annotations.title);
  writer.key("readOnlyHint")
      .boolean(annotations.readOnlyHint)
      .key("destructiveHint")
      .boolean(annotations.destructiveHint)
      .key("idempotentHint")
      .boolean(annotations.idempotentHint)
      .key("openWorldHint")
      .boolean(annotations.openWorldHint)
      .endObject();
}

// A tool without parameters still gets an empty properties object, but no required member.
void writeInputSchema(json::Writer& writer, const ToolDefinition& tool) {
  writer.beginObject().key("properties").value(json::Value(tool.properties));
  if (!tool.required.empty()) {
    writer.key("required").beginArray();
    for (const std::string& name : tool.required) writer.string(name);
    writer.endArray();
  }
  writer.key("type").string("object").endObject();
}

void writeOptional(json::Writer& writer, std::string_view key, const std::string& value) {
  if (!value.empty()) writer.key(key).string(value);
}

}  // namespace

void writeTool(json::Writer& writer, const ToolDefinition& tool, Era era) {
  writer.beginObject().key("annotations");
  writeAnnotations(writer, tool.annotations);
  writeOptional(writer, "description", tool.description);
  writer.key("inputSchema");
  writeInputSchema(writer, tool);
  writer.key("name").string(tool.name);
  if (era == Era::Modern) {
    // The text goes in as the member's value without quoting, so it must itself be valid JSON; the
    // empty check avoids a key with no value.
    if (!tool.outputSchema.empty()) writer.key("outputSchema").raw(tool.outputSchema);
    writeOptional(writer, "title", tool.title);
  }
  writer.endObject();
}

void writeResource(json::Writer& writer, const Resource& resource, Era era) {
  writer.beginObject().key("uri").string(resource.uri).key("name").string(resource.name);
  if (era == Era::Modern) writeOptional(writer, "title", resource.title);
  writeOptional(writer, "description", resource.description);
  writeOptional(writer, "mimeType", resource.mimeType);
  writer.endObject();
}

void writeTemplate(json::Writer& writer, const ResourceTemplate& resourceTemplate, Era era) {
  writer.beginObject()
      .key("uriTemplate")
      .string(resourceTemplate.uriTemplate)
      .key("name")
      .string(resourceTemplate.name);
  if (era == Era::Modern) writeOptional(writer, "title", resourceTemplate.title);
  writeOptional(writer, "description", resourceTemplate.description);
  writeOptional(writer, "mimeType", resourceTemplate.mimeType);
  writer.endObject();
}

// The era is fixed to Legacy, so title and outputSchema are absent even when the definition has
// them.
void appendToolJson(std::string& out, const ToolDefinition& tool) {
  json::Writer writer(out);
  writeTool(writer, tool, Era::Legacy);
}

void appendResourceJson(std::string& out, const Resource& resource) {
  json::Writer writer(out);
  writeResource(writer, resource, Era::Legacy);
}

void appendTemplateJson(std::string& out, const ResourceTemplate& resourceTemplate) {
  json::Writer writer(out);
  writeTemplate(writer, resourceTemplate, Era::Legacy);
}

// No era is passed: links and structuredContent are written whenever the result holds them, so
// keeping them out of legacy replies is up to whoever builds the result.
void appendToolResultJson(std::string& out, const ToolResult& result) {
  json::Writer writer(out);
  writer.beginObject().key("content").beginArray();
  for (const auto& item : result.content) {
    writer.beginObject().key("type").string("text").key("text").string(item.text).endObject();
  }
  for (const ResourceLink& link : result.links) {
    writer.beginObject()
        .key("type")
        .string("resource_link")
        .key("uri")
        .string(link.uri)
        .key("name")
        .string(link.name);
    writeOptional(writer, "title", link.title);
    writeOptional(writer, "description", link.description);
    writeOptional(writer, "mimeType", link.mimeType);
    writer.endObject();
  }
  // Texts and links share this one array, which is written even when both are empty.
  writer.endArray();
  if (!result.structuredContent.empty()) writer.key("structuredContent").raw(result.structuredContent);
  if (result.isError) writer.key("isError").boolean(true);
  writer.endObject();
}

void appendResourceContentsJson(std::string& out, const std::vector<ResourceTextItem>& contents) {
  json::Writer writer(out);
  writer.beginObject().key("contents").beginArray();
  for (const ResourceTextItem& item : contents) {
    writer.beginObject().key("uri").string(item.uri);
    // Only mimeType may be missing from an item; uri and text are written even when empty.
    writeOptional(writer, "mimeType", item.mimeType);
    writer.key("text").string(item.text).endObject();
  }
  writer.endArray().endObject();
}

}  // namespace mcp
