/*
 * Fills C++ values from parsed simdjson elements, one decodeInto overload per target type, and
 * words the errors for elements that do not fit. Failure travels back in the returned Status. The
 * Path handed down is a chain of keys linked from the innermost outwards, and it is walked only
 * when an error text is built. Null counts as success: bool, numbers and Time keep what they held,
 * Object ends up empty, and Value and Raw take the null itself.
 */
#include "json/decode.h"

#include <fmt/format.h>

#include <limits>

namespace json {
namespace detail {

namespace {

std::string_view kindName(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// "into field Record.a.b" below the top, "into value" at the top.
std::string target(const Path* path) {
  // The links run from the innermost key to the root, so the keys are collected first and read
  // backwards. The root entry is the type name set by decodeElement, which is why a single key
  // still means the top. List items are decoded with the path of their list, so no index appears.
  std::vector<std::string_view> keys;
  for (const Path* p = path; p != nullptr; p = p->parent) keys.push_back(p->key);
  if (keys.size() <= 1) return "value";
  std::string out = "field ";
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (it != keys.rbegin()) out += '.';
    out += *it;
  }
  return out;
}

}  // namespace

Error typeError(simdjson::dom::element element, std::string_view wanted, const Path* path) {
  return makeError(
      fmt::format("json: cannot unmarshal {} into {} of type {}", kindName(element), target(path), wanted));
}

Error numberError(std::string_view problem, std::string_view wanted, const Path* path) {
  return makeError(
      fmt::format("json: cannot unmarshal {} into {} of type {}", problem, target(path), wanted));
}

Error timeError(std::string_view text, const Path* path) {
  return makeError(fmt::format("json: cannot parse \"{}\" as an RFC 3339 time into {}", text, target(path)));
}

// Reached from the two string overloads once the element has failed to read as text, so only null
// and wrong types arrive here.
Status decodeNonString(simdjson::dom::element element, const Path* path) {
  if (element.is_null()) return {};
  return typeError(element, "string", path);
}

// Folds just A to Z by range, independent of the locale; the bytes of non-ASCII characters must
// match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

namespace {

// The range is checked on the 64-bit value before narrowing: 3000000000 passes for int64_t but
// exceeds the int32_t maximum of 2147483647, so it is an error there instead of wrapping. On an
// error or null, out is not written.
template <class Int>
Status decodeInteger(simdjson::dom::element element, Int& out, std::string_view wanted,
                     const detail::Path* path) {
  switch (element.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    case simdjson::dom::element_type::INT64: {
      int64_t v = element.get_int64().value_unsafe();
      if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
        return detail::numberError(fmt::format("number {}", v), wanted, path);
      }
      out = static_cast<Int>(v);
      return {};
    }
    // simdjson uses UINT64 only for integers above the int64_t maximum, so none of them can fit
    // either width.
    case simdjson::dom::element_type::UINT64:
      return detail::numberError(fmt::format("number {}", element.get_uint64().value_unsafe()), wanted, path);
    case simdjson::dom::element_type::DOUBLE:
      return detail::numberError("number with a fraction or exponent", wanted, path);
    default:
      return detail::typeError(element, wanted, path);
  }
}

}  // namespace

Status decodeInto(simdjson::dom::element element, bool& out, const detail::Path* path) {
  if (element.is_null()) return {};
  if (element.get(out) != simdjson::SUCCESS) return detail::typeError(element, "bool", path);
  return {};
}

Status decodeInto(simdjson::dom::element element, int64_t& out, const detail::Path* path) {
  return decodeInteger(element, out, "int64", path);
}

Status decodeInto(simdjson::dom::element element, int32_t& out, const detail::Path* path) {
  return decodeInteger(element, out, "int32", path);
}

Status decodeInto(simdjson::dom::element element, double& out, const detail::Path* path) {
  if (element.is_null()) return {};
  if (!element.is_number()) return detail::typeError(element, "float64", path);
  // toValue turns all three number kinds into a double, so 3 is accepted as well as 3.0, and
  // integers past 2^53 may be rounded. The result is dereferenced unchecked, hence the is_number
  // test before it.
  out = *toValue(element).asNumber();
  return {};
}

Status decodeInto(simdjson::dom::element element, Time& out, const detail::Path* path) {
  if (element.is_null()) return {};
  std::string_view text;
  if (element.get(text) != simdjson::SUCCESS) return detail::typeError(element, "Time", path);
  std::optional<Time> parsed = parseRfc3339(text);
  if (!parsed) return detail::timeError(text, path);
  out = *parsed;
  return {};
}

Status decodeInto(simdjson::dom::element element, Value& out, const detail::Path*) {
  out = toValue(element);
  return {};
}

Status decodeInto(simdjson::dom::element element, Object& out, const detail::Path* path) {
  // Cleared before the checks, so null and a wrong type both leave an empty map, not old members.
  out.clear();
  if (element.is_null()) return {};
  simdjson::dom::object object;
  if (element.get(object) != simdjson::SUCCESS) return detail::typeError(element, "map", path);
  for (simdjson::dom::key_value_pair member : object) {
    // Of repeated names the last wins: {"a":1,"a":2} leaves a as 2.
    out.insert_or_assign(std::string(member.key), toValue(member.value));
  }
  return {};
}

Status decodeInto(simdjson::dom::element element, Raw& out, const detail::Path*) {
  out.element = element;
  out.present = !element.is_null();
  return {};
}

}  // namespace json
