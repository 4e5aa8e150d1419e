/*
 * Renders a JSON value as plain text by switching on its kind and recursing into arrays and
 * objects. Numbers take a separate path: their shortest scientific form is split into digits and
 * exponent, then laid out again in plain or exponent notation.
 */
#include "render/value_text.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <system_error>

namespace render {

namespace {

// Shortest round-trip digits, laid out like Go's %v: plain for decimal exponents -4 … 5, else
// d.ddde±XX.
void appendNumberText(std::string& out, double number) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  if (ec != std::errc()) return;
  std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  // std::from_chars accepts a minus sign but no plus, so "e+05" is read from after the plus and
  // "e-05" from the minus.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), end, exponent);

  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // Without its point the mantissa is a bare digit string: 1234.5 arrives as "1.2345e+03" and
  // leaves "12345" with exponent 3.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }

  // 1234567 has exponent 6 and becomes "1.234567e+06"; 1000000 has a single digit, so no point:
  // "1e+06".
  if (exponent < -4 || exponent >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    fmt::format_to(std::back_inserter(out), "e{}{:02d}", exponent < 0 ? '-' : '+',
                   exponent < 0 ? -exponent : exponent);
  } else if (exponent < 0) {
    // 0.00012 has exponent -4 and digits "12", so three zeros follow the point.
    out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
  } else if (digits.size() <= static_cast<size_t>(exponent) + 1) {
    // The digits end before the units place and are padded with zeros: 1500 is "15" with exponent
    // 3, so two zeros are added.
    out.append(digits).append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 is "125" with exponent 1, split after two digits.
    out.append(digits, 0, static_cast<size_t>(exponent) + 1)
        .append(".")
        .append(digits, static_cast<size_t>(exponent) + 1);
  }
}

}  // namespace

void appendValueText(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null:
      out.append("<nil>");
      break;
    case json::Value::Kind::Bool:
      out.append(*value.asBool() ? "true" : "false");
      break;
    case json::Value::Kind::Number:
      appendNumberText(out, *value.asNumber());
      break;
    case json::Value::Kind::String:
      out.append(*value.asString());
      break;
    case json::Value::Kind::Array: {
      out.push_back('[');
      // Empty before the first item and a space from then on, so no separator leads or trails.
      const char* separator = "";
      for (const json::Value& item : *value.asArray()) {
        out.append(separator);
        appendValueText(out, item);
        separator = " ";
      }
      out.push_back(']');
      break;
    }
    case json::Value::Kind::Object: {
      out.append("map[");
      const char* separator = "";
      for (const auto& [key, item] : *value.asObject()) {
        out.append(separator).append(key).append(":");
        appendValueText(out, item);
        separator = " ";
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace render
