// Writing JSON: compact, with the escaping every outgoing message uses.
#pragma once

#include <simdjson.h>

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

}  // namespace json
