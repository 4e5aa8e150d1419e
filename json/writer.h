// Writing JSON: compact, with the escaping every outgoing message uses.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

// Appends `text` as a JSON string: "<", ">", "&", U+2028 and U+2029 as \u escapes,
// \b \f \n \r \t for those controls, other controls as \u00XX, invalid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view text);

// Appends a number in shortest round-trip form; exponent form only below 1e-6 or from 1e21 on.
void appendNumber(std::string& out, double number);

// Appends any value; object members come out sorted by name.
void appendValue(std::string& out, const Value& value);

std::string toJson(const Value& value);

// Appends a parsed element exactly as appendValue(toValue(element)) would, without building the
// value: numbers as doubles, object members sorted by name with the last of repeated names kept.
void appendElement(std::string& out, simdjson::dom::element element);

// Writes JSON value by value with plain appends to `out`: the one place that puts the commas
// between members and elements and quotes the keys. Inside an object, key() names a member and
// the next call writes its value. Nesting goes 63 levels deep at most.
//
//   json::Writer(out).beginObject().key("id").number(1).key("tags").beginArray().string("a")
//       .endArray().endObject();  // {"id":1,"tags":["a"]}
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& key(std::string_view name) {
    separate();
    appendString(out_, name);
    out_ += ':';
    afterKey_ = true;
    return *this;
  }

  Writer& string(std::string_view text) {
    beforeValue();
    appendString(out_, text);
    return *this;
  }
  Writer& number(double value) {
    beforeValue();
    appendNumber(out_, value);
    return *this;
  }
  Writer& boolean(bool value) { return raw(value ? "true" : "false"); }
  Writer& null() { return raw("null"); }
  // Text that already is one JSON value.
  Writer& raw(std::string_view json) {
    beforeValue();
    out_ += json;
    return *this;
  }
  Writer& value(const Value& value) {
    beforeValue();
    appendValue(out_, value);
    return *this;
  }
  Writer& element(simdjson::dom::element element) {
    beforeValue();
    appendElement(out_, element);
    return *this;
  }
  // The members of `objectJson`, one JSON object already written, as members of the open object.
  Writer& members(std::string_view objectJson) {
    std::string_view inner = objectJson.substr(1, objectJson.size() - 2);
    if (inner.empty()) return *this;
    separate();
    out_ += inner;
    return *this;
  }

  Writer& beginObject() { return open('{'); }
  Writer& endObject() { return close('}'); }
  Writer& beginArray() { return open('['); }
  Writer& endArray() { return close(']'); }

 private:
  // A comma unless this is the first member or element of the innermost open value.
  void separate() {
    if (written_ & 1) out_ += ',';
    written_ |= 1;
  }
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
    } else {
      separate();
    }
  }
  Writer& open(char bracket) {
    beforeValue();
    out_ += bracket;
    written_ <<= 1;
    return *this;
  }
  Writer& close(char bracket) {
    out_ += bracket;
    written_ >>= 1;
    return *this;
  }

  std::string& out_;
  std::uint64_t written_ = 0;  // bit n: the value n levels out from the innermost has a member
  bool afterKey_ = false;
};

}  // namespace json
