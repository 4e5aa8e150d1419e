/*
 * Finds the source text of one object member by walking the JSON text itself, without building a
 * tree. memberText steps over name, colon, value and comma, while the skip helpers each take a
 * position and return the one just after what they passed. The result is a view into the caller's
 * text, so it lives no longer than that text does.
 */
#include "json/member_text.h"

#include <cctype>
#include <cstddef>

namespace json {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// The position after the string that starts at `at` (its opening quote).
std::size_t skipString(std::string_view text, std::size_t at) {
  // A backslash also skips the character after it, so an escaped quote does not end the string. An
  // unclosed string ends at the end of the text.
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// The position after the value that starts at `at`; the text is known to be valid JSON.
std::size_t skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skipString(text, at);
  // One counter serves both bracket kinds, which is enough for valid JSON. Strings are jumped
  // whole, so the brace inside {"a":"}"} is not counted.
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    while (at < text.size()) {
      char c = text[at];
      if (c == '"') {
        at = skipString(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return at + 1;
      }
      ++at;
    }
    return at;
  }
  while (at < text.size() && !isBlank(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']')
    ++at;
  return at;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> memberText(std::string_view text, std::string_view key) {
  std::size_t at = skipBlanks(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  std::optional<std::string_view> exact;
  std::optional<std::string_view> folded;
  at = skipBlanks(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t nameEnd = skipString(text, at);
    // nameEnd lies past the closing quote, so 2 is taken off for both quotes: in {"id":1}, at is 1
    // and nameEnd is 5, giving two characters from position 2.
    const std::string_view name = text.substr(at + 1, nameEnd - at - 2);
    at = skipBlanks(text, nameEnd);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t valueStart = skipBlanks(text, at + 1);
    const std::size_t valueEnd = skipValue(text, valueStart);
    const std::string_view value = text.substr(valueStart, valueEnd - valueStart);
    if (name == key) {
      exact = value;
    } else if (equalsIgnoringCase(name, key)) {
      folded = value;
    }
    at = skipBlanks(text, valueEnd);
    if (at < text.size() && text[at] == ',') at = skipBlanks(text, at + 1);
  }
  return exact ? exact : folded;
}

}  // namespace json
