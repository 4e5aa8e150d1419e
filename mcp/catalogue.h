// What tools, resources and resource templates are: the types that tool and resource factories
// build and the server registers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/call.h"
#include "common/result.h"
#include "json/value.h"
#include "mcp/rpc_error.h"

namespace mcp {

class ProtocolServer;
struct SessionRecord;

using Era = calls::Era;

// Passed to every method and handler: the server, the client's session (stdio; none over HTTP,
// where every request stands alone) and the call being served.
struct RequestContext {
  ProtocolServer* server = nullptr;
  SessionRecord* session = nullptr;
  calls::Call* call = nullptr;
  // The message as it was received, where the transport still holds it (a notification's whole
  // handling); empty otherwise.
  std::string_view messageText = {};

  Era era() const { return call->era; }
};

// ---- Tools

// The protocol's defaults: a tool may change things, destroy them and act again on a repeat.
struct ToolAnnotations {
  std::string title;
  bool readOnlyHint = false;
  bool destructiveHint = true;
  bool idempotentHint = false;
  bool openWorldHint = true;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  json::Object properties;            // parameter name -> property schema
  std::vector<std::string> required;  // in declaration order
  ToolAnnotations annotations;
  // Listed in the 2026-07-28 era only: the human-readable name and the JSON Schema (one object, as
  // JSON text; "" for none) that every successful result's structuredContent fits.
  std::string title;
  std::string outputSchema;
};

struct TextContent {
  std::string text;
};

// A resource_link content item: a resource the host may read and attach as context.
struct ResourceLink {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;  // "" for none
  std::string mimeType;
};

// The links and the structured content belong to the 2026-07-28 era: handlers make them only for
// its calls.
struct ToolResult {
  std::vector<TextContent> content;
  std::vector<ResourceLink> links;  // content items after the texts
  std::string structuredContent;    // one JSON object as text; "" for none
  bool isError = false;
};

// A tool result holding one text item.
ToolResult textResult(std::string text);

struct CallToolRequest {
  std::string name;
  json::Object arguments;  // member names exactly as sent; empty when missing or null
};

using ToolHandler = std::function<Async<Result<ToolResult>>(const RequestContext&, const CallToolRequest&)>;

struct ToolEntry {
  ToolDefinition tool;
  ToolHandler handler;
};

// ---- Resources and templates

// `title` is listed in the 2026-07-28 era only.
struct Resource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mimeType;
  std::string title;
};

struct ResourceTemplate {
  std::string uriTemplate;  // RFC 6570
  std::string name;
  std::string description;
  std::string mimeType;
  std::string title;
};

struct ReadResourceRequest {
  std::string uri;
  // As sent for a fixed resource; for a template, each variable mapped to the array of its values.
  json::Object arguments;
};

struct ResourceTextItem {
  std::string uri;
  std::string mimeType;
  std::string text;
};

using ResourceHandler = std::function<Async<Result<std::vector<ResourceTextItem>>>(
    const RequestContext&, const ReadResourceRequest&)>;

// ---- Completion of a template's arguments (the 2026-07-28 era)

struct CompletionRequest {
  std::string argument;  // the template variable being completed
  json::Object context;  // the variables already chosen, as the client sent them
};

// Every value the argument may take, best first (the server keeps those that start with what was
// typed, and the first of them); an error for an argument it does not know or a context it lacks.
using CompletionHandler = std::function<Async<RpcResult<std::vector<std::string>>>(const RequestContext&,
                                                                                   const CompletionRequest&)>;

struct FixedResourceEntry {
  Resource resource;
  ResourceHandler handler;
};

struct TemplateEntry {
  ResourceTemplate resourceTemplate;
  ResourceHandler handler;
  bool modernOnly = false;       // listed and matched in the 2026-07-28 era only
  CompletionHandler completion;  // empty: no argument of it is completed
};

// Whether the template is listed and matched in `era`.
inline bool servedIn(const TemplateEntry& entry, Era era) { return era == Era::Modern || !entry.modernOnly; }

}  // namespace mcp
