// A generic JSON value: ids, tool arguments and "any JSON value" fields of registry records.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;
using Array = std::vector<Value>;
// Members sorted by name in byte order; a repeated name keeps the last value.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double d) : data_(d) {}
  Value(int i) : data_(static_cast<double>(i)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isObject() const { return kind() == Kind::Object; }

  // Each accessor returns nullptr when the value is of another kind.
  const bool* asBool() const { return std::get_if<bool>(&data_); }
  const double* asNumber() const { return std::get_if<double>(&data_); }
  const std::string* asString() const { return std::get_if<std::string>(&data_); }
  const Array* asArray() const { return std::get_if<Array>(&data_); }
  const Object* asObject() const { return std::get_if<Object>(&data_); }
  Array* asArray() { return std::get_if<Array>(&data_); }
  Object* asObject() { return std::get_if<Object>(&data_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data_;
};

// The string stored under `name`, or nullptr when absent or not a string
// (tool handlers treat a non-string text argument as missing).
inline const std::string* stringMember(const Object& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : it->second.asString();
}

}  // namespace json
