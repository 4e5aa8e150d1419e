// Binding tools and resource templates to typed records. A tool states each parameter once: its
// field in the argument record, how the JSON value becomes that field, its schema facts and the
// check a call must pass. bindTool makes the inputSchema from that and the handler that decodes,
// checks, calls and wraps:
//
//   struct Args { std::string providerDocID; };
//   mcp::bindTool<Args>({.name = "getProviderDocs", .description = kDescription,
//                        .parameters = {mcp::stringParameter("providerDocID", &Args::providerDocID,
//                                                            {.description = kIdDescription, .required =
//                                                            true})}},
//                       [&](const calls::Call& call, const Args& args) -> Async<Result<ToolResult>> {
//                         ...
//                       }, logger);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "json/value.h"
#include "log/logger.h"
#include "mcp/catalogue.h"

namespace mcp {

// A check made on one argument before the handler runs; its failure is the call's whole error.
struct ArgumentCheck {
  enum class When { Never, Absent, AbsentOrEmpty };
  When fails = When::Never;
  std::string_view error;  // the whole error text
  bool logged = false;     // also logged at error level (logging::logAndReturnError)
};

struct ParameterFacts {
  std::string_view description;
  bool required = false;                        // listed under the schema's "required"
  std::vector<std::string_view> enumValues;     // the schema's "enum", in this order
  std::optional<std::string_view> defaultText;  // also the value when absent, not a string or empty
  std::optional<double> defaultNumber;          // also the value when absent or not a number
  std::optional<double> minimum;
  ArgumentCheck check;
};

namespace detail {

json::Object parameterSchema(std::string_view type, const ParameterFacts& facts);
// Whether `check` fails for an argument that was absent (or unusable) or came out empty.
bool checkFails(const ArgumentCheck& check, bool absent, bool empty);
// The failure of a check, logged through `logger` for `call` when the check says so.
Error checkFailure(const ArgumentCheck& check, const calls::Call& call, logging::Logger& logger);
int32_t offsetValue(const json::Value* argument, double fallback);
// How an argument (nullptr when absent) breaks its parameter's schema: its type, enum, minimum or
// being required; nullopt when it does not.
std::optional<std::string> schemaViolation(std::string_view name, std::string_view type,
                                           const ParameterFacts& facts, const json::Value* argument);
std::string jsonText(const json::Value& value);

}  // namespace detail

template <class Args>
struct Parameter {
  std::string name;
  std::string_view type;  // the schema's "type"
  ParameterFacts facts;
  // Sets the field from the argument (nullptr when the call did not send it); false when the
  // argument fails the check.
  std::function<bool(const json::Value* argument, Args& args)> decode;
};

// A JSON string as it is; any other value counts as absent ("" or defaultText).
template <class Args>
Parameter<Args> stringParameter(std::string_view name, std::string Args::*field, ParameterFacts facts) {
  auto decode = [field, facts](const json::Value* argument, Args& args) {
    const std::string* text = argument != nullptr ? argument->asString() : nullptr;
    std::string& out = args.*field;
    if (text != nullptr) out = *text;
    if (out.empty() && facts.defaultText) out = std::string(*facts.defaultText);
    return !detail::checkFails(facts.check, text == nullptr, out.empty());
  };
  return {std::string(name), "string", facts, std::move(decode)};
}

// Schema type string; a string as it is, any other JSON value as its JSON text, absent as "".
template <class Args>
Parameter<Args> anyValueAsTextParameter(std::string_view name, std::string Args::*field,
                                        ParameterFacts facts) {
  auto decode = [field, facts](const json::Value* argument, Args& args) {
    std::string& out = args.*field;
    if (argument != nullptr) {
      const std::string* text = argument->asString();
      out = text != nullptr ? *text : detail::jsonText(*argument);
    }
    return !detail::checkFails(facts.check, argument == nullptr, out.empty());
  };
  return {std::string(name), "string", facts, std::move(decode)};
}

// Schema type number; a number truncated toward zero and clamped to 32 bits, anything else
// (a string or NaN included) defaultNumber, or 0.
template <class Args>
Parameter<Args> offsetParameter(std::string_view name, int32_t Args::*field, ParameterFacts facts) {
  auto decode = [field, facts](const json::Value* argument, Args& args) {
    args.*field = detail::offsetValue(argument, facts.defaultNumber.value_or(0));
    bool absent = argument == nullptr || !argument->isNumber();
    return !detail::checkFails(facts.check, absent, false);
  };
  return {std::string(name), "number", facts, std::move(decode)};
}

template <class Args>
struct ToolBinding {
  std::string_view name;
  std::string_view title;  // listed in the 2026-07-28 era
  std::string_view description;
  ToolAnnotations annotations;
  std::vector<Parameter<Args>> parameters;  // in schema order; their checks run in this order
  std::string_view outputSchema;            // JSON text; what the handler's structuredContent fits
};

template <class Args>
using TypedToolHandler = std::function<Async<Result<ToolResult>>(const calls::Call&, const Args&)>;

// The tool's definition, its inputSchema made from the parameters, and a handler that decodes the
// call's arguments into Args, runs the checks and calls `handler`. `logger` logs the failed checks
// that say so; it must outlive the tool.
template <class Args>
ToolEntry bindTool(ToolBinding<Args> binding, TypedToolHandler<Args> handler, logging::Logger& logger) {
  ToolDefinition tool{.name = std::string(binding.name),
                      .description = std::string(binding.description),
                      .properties = {},
                      .required = {},
                      .annotations = binding.annotations,
                      .title = std::string(binding.title),
                      .outputSchema = std::string(binding.outputSchema)};
  for (const Parameter<Args>& parameter : binding.parameters) {
    if (parameter.facts.required) tool.required.push_back(parameter.name);
    tool.properties.insert_or_assign(parameter.name,
                                     json::Value(detail::parameterSchema(parameter.type, parameter.facts)));
  }
  // A coroutine whose state lives in the entry the server keeps, which outlives every call.
  auto call = [parameters = std::move(binding.parameters), handler = std::move(handler), &logger](
                  const RequestContext& context,
                  const CallToolRequest& request) -> Async<Result<ToolResult>> {
    // The 2026-07-28 era holds every argument to the schema it was given; the legacy era converts
    // what it can, as it always has.
    if (context.era() == Era::Modern) {
      for (const Parameter<Args>& parameter : parameters) {
        auto it = request.arguments.find(parameter.name);
        const json::Value* argument = it == request.arguments.end() ? nullptr : &it->second;
        if (std::optional<std::string> violation =
                detail::schemaViolation(parameter.name, parameter.type, parameter.facts, argument)) {
          co_return makeError(std::move(*violation));
        }
      }
    }
    Args args{};
    for (const Parameter<Args>& parameter : parameters) {
      auto it = request.arguments.find(parameter.name);
      const json::Value* argument = it == request.arguments.end() ? nullptr : &it->second;
      if (!parameter.decode(argument, args)) {
        co_return detail::checkFailure(parameter.facts.check, *context.call, logger);
      }
    }
    co_return co_await handler(*context.call, args);
  };
  return {std::move(tool), std::move(call)};
}

// Resource templates: each variable's values (percent escapes decoded) joined back with ",",
// "" when the variable did not match.
template <class Vars>
struct TemplateVariableField {
  std::string_view name;
  std::string Vars::*field;
};

template <class Vars>
using TypedReadHandler = std::function<Async<Result<std::vector<ResourceTextItem>>>(
    const calls::Call& call, const Vars&, const std::string& uri)>;

namespace detail {
std::string joinedVariable(const json::Object& arguments, std::string_view name);
}

template <class Vars>
TemplateEntry bindTemplate(ResourceTemplate resourceTemplate,
                           std::vector<TemplateVariableField<Vars>> variables,
                           TypedReadHandler<Vars> handler) {
  auto read = [variables = std::move(variables), handler = std::move(handler)](
                  const RequestContext& context,
                  const ReadResourceRequest& request) -> Async<Result<std::vector<ResourceTextItem>>> {
    Vars vars{};
    for (const TemplateVariableField<Vars>& variable : variables) {
      vars.*(variable.field) = detail::joinedVariable(request.arguments, variable.name);
    }
    co_return co_await handler(*context.call, vars, request.uri);
  };
  return {std::move(resourceTemplate), std::move(read)};
}

}  // namespace mcp
