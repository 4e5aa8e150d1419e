/*
 * Non-template half of the tool and template binding, shared by every argument record type. A call
 * in the modern era first has all its arguments held to schemaViolation, which reports the first
 * breach; then, in both eras, each parameter's decode converts its value, through offsetValue or
 * jsonText where needed, and asks checkFails whether to stop with checkFailure. parameterSchema
 * builds what clients are shown from the same facts. The functions keep no state of their own.
 */
#include "mcp/tool_binding.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/writer.h"
#include "log/logged_error.h"

namespace mcp::detail {

namespace {

constexpr std::string_view kRequiredText = "argument {} is required";
constexpr std::string_view kTypeText = "argument {} must be a {}";
constexpr std::string_view kEnumText = "argument {} must be one of: {}";
constexpr std::string_view kMinimumText = "argument {} must be at least {}";

}  // namespace

std::optional<std::string> schemaViolation(std::string_view name, std::string_view type,
                                           const ParameterFacts& facts, const json::Value* argument) {
  // nullptr means the key was not sent; a JSON null that was sent goes on to the type test and
  // fails there for both "string" and "number".
  if (argument == nullptr) {
    if (facts.required) return fmt::format(kRequiredText, name);
    return std::nullopt;
  }
  const std::string* text = argument->asString();
  const double* number = argument->asNumber();
  if ((type == "string" && text == nullptr) || (type == "number" && number == nullptr)) {
    return fmt::format(kTypeText, name, type);
  }
  if (text != nullptr && !facts.enumValues.empty() &&
      std::find(facts.enumValues.begin(), facts.enumValues.end(), *text) == facts.enumValues.end()) {
    return fmt::format(kEnumText, name, fmt::join(facts.enumValues, ", "));
  }
  // The minimum itself passes: with minimum 1, 1 is accepted and 0.5 refused.
  if (number != nullptr && facts.minimum && *number < *facts.minimum) {
    return fmt::format(kMinimumText, name, *facts.minimum);
  }
  return std::nullopt;
}

json::Object parameterSchema(std::string_view type, const ParameterFacts& facts) {
  json::Object schema;
  schema.insert_or_assign("type", json::Value(std::string(type)));
  if (!facts.description.empty()) {
    schema.insert_or_assign("description", json::Value(std::string(facts.description)));
  }
  if (!facts.enumValues.empty()) {
    json::Array values;
    for (std::string_view value : facts.enumValues) values.emplace_back(std::string(value));
    schema.insert_or_assign("enum", json::Value(std::move(values)));
  }
  // Both defaults share one key, so defaultNumber replaces defaultText if both are set.
  if (facts.defaultText) schema.insert_or_assign("default", json::Value(std::string(*facts.defaultText)));
  if (facts.defaultNumber) schema.insert_or_assign("default", json::Value(*facts.defaultNumber));
  if (facts.minimum) schema.insert_or_assign("minimum", json::Value(*facts.minimum));
  return schema;
}

bool checkFails(const ArgumentCheck& check, bool absent, bool empty) {
  switch (check.fails) {
    case ArgumentCheck::When::Never:
      return false;
    case ArgumentCheck::When::Absent:
      return absent;
    case ArgumentCheck::When::AbsentOrEmpty:
      return absent || empty;
  }
  return false;
}

Error checkFailure(const ArgumentCheck& check, const calls::Call& call, logging::Logger& logger) {
  return logging::logAndReturnError(check.logged ? &logger : nullptr, call, check.error);
}

int32_t offsetValue(const json::Value* argument, double fallback) {
  const double* number = argument != nullptr ? argument->asNumber() : nullptr;
  // NaN must be caught here, as clamp would let it through to the cast. Clamping comes before the
  // cast because converting an out-of-range double to int32_t is undefined: 2.9 gives 2, -2.9
  // gives -2 and 3e9 gives 2147483647.
  double value = number != nullptr && !std::isnan(*number) ? std::trunc(*number) : fallback;
  return static_cast<int32_t>(std::clamp(value, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                         static_cast<double>(std::numeric_limits<int32_t>::max())));
}

std::string jsonText(const json::Value& value) { return json::toJson(value); }

std::string joinedVariable(const json::Object& arguments, std::string_view name) {
  auto it = arguments.find(name);
  if (it == arguments.end()) return {};
  const json::Array* values = it->second.asArray();
  if (values == nullptr) return {};
  std::string joined;
  for (size_t i = 0; i < values->size(); ++i) {
    // The comma depends on position alone, so a non-string element leaves an empty place: ["a", 1,
    // "b"] becomes "a,,b".
    if (i > 0) joined.push_back(',');
    if (const std::string* text = (*values)[i].asString()) joined.append(*text);
  }
  return joined;
}

}  // namespace mcp::detail
