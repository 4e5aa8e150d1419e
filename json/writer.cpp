#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/utf8.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The index of the first byte from `i` on that is not plainAscii, or s.size(): sixteen bytes at a
// time where SSE2 is there, since a large document is mostly such runs.
size_t nextSpecial(std::string_view s, size_t i) {
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                less = _mm_set1_epi8('<'), greater = _mm_set1_epi8('>'), ampersand = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: the bytes from 0x80 on count as below 0x20, as they should.
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, quote)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, backslash), _mm_cmpeq_epi8(bytes, less)),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, greater), _mm_cmpeq_epi8(bytes, ampersand))));
    if (int mask = _mm_movemask_epi8(special); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < s.size() && plainAscii(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  // Room for some escapes and for what follows the string in its message: a document of many MB
  // that outgrew its buffer here would be copied once more, while its source is still held.
  out.reserve(out.size() + s.size() + s.size() / 16 + 64);
  out.push_back('"');
  size_t runStart = 0;
  auto flush = [&](size_t end) { out.append(s.data() + runStart, end - runStart); };
  for (size_t i = 0;;) {
    i = nextSpecial(s, i);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      runStart = ++i;
      continue;
    }
    size_t n = utf8::sequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      runStart = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

void appendNumber(std::string& out, double number) {
  // The shortest digits that read back to the same double, in scientific form: "d.ddde±XX".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  size_t e = text.find('e');
  if (e == std::string_view::npos) {  // inf or nan, which JSON cannot hold
    out.append(text);
    return;
  }
  double magnitude = std::fabs(number);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // "1e-07" becomes "1e-7", as JavaScript writes it.
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  // The same digits in plain decimal form: zeros pad a whole number, never other digits.
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // without the point
  if (exponent < 0) {
    out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
    return;
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;  // digits before the point
  if (digits.size() <= whole) {
    out.append(digits).append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole).append(".").append(digits, whole);
  }
}

void appendElement(std::string& out, simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      out.append("null");
      return;
    case simdjson::dom::element_type::BOOL:
      out.append(element.get_bool().value_unsafe() ? "true" : "false");
      return;
    case simdjson::dom::element_type::INT64:
      appendNumber(out, static_cast<double>(element.get_int64().value_unsafe()));
      return;
    case simdjson::dom::element_type::UINT64:
      appendNumber(out, static_cast<double>(element.get_uint64().value_unsafe()));
      return;
    case simdjson::dom::element_type::DOUBLE:
      appendNumber(out, element.get_double().value_unsafe());
      return;
    case simdjson::dom::element_type::STRING:
      appendString(out, element.get_string().value_unsafe());
      return;
    case simdjson::dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      simdjson::dom::array items = element.get_array().value_unsafe();
      for (simdjson::dom::element item : items) {
        if (!first) out.push_back(',');
        first = false;
        appendElement(out, item);
      }
      out.push_back(']');
      return;
    }
    case simdjson::dom::element_type::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      simdjson::dom::object object = element.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : object) members.emplace_back(member.key, member.value);
      // Sorted by name; of repeated names the last one stays.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (!first) out.push_back(',');
        first = false;
        appendString(out, members[i].first);
        out.push_back(':');
        appendElement(out, members[i].second);
      }
      out.push_back('}');
      return;
    }
  }
}

void appendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      out.append("null");
      break;
    case Value::Kind::Bool:
      out.append(*value.asBool() ? "true" : "false");
      break;
    case Value::Kind::Number:
      appendNumber(out, *value.asNumber());
      break;
    case Value::Kind::String:
      appendString(out, *value.asString());
      break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : *value.asArray()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, item);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : *value.asObject()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, name);
        out.push_back(':');
        appendValue(out, member);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string toJson(const Value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace json
