/*
 * Matches a URI against a template by backtracking. parseTemplate() cuts the template into literal
 * and variable pairs, Matcher walks them over the URI and collects one view per variable, and
 * matchUriTemplate() pairs each view with its name and splits it into decoded values. The views
 * point into the caller's URI, while the values are copies.
 */
#include "mcp/uri_template.h"

#include <cstddef>

#include "common/percent_encoding.h"

namespace mcp {

namespace {

// "a/{x}/b" becomes {"a/", "x"} and {"/b", ""}; the last segment is there even when its literal is
// empty.
struct Segment {
  std::string literal;   // text that must appear before the variable
  std::string variable;  // empty for the final literal
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUnreservedOrComma(char c) { return percent::isUnreserved(static_cast<unsigned char>(c)) || c == ','; }

// Rejects operators, lists and modifiers such as "+x", "a,b" and "x*", so parseTemplate() refuses
// templates that use them.
bool isVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

// Splits the template into literal/variable pairs; nothing for expressions this matcher does not know.
std::optional<std::vector<Segment>> parseTemplate(std::string_view text) {
  std::vector<Segment> segments;
  std::string literal;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '}') return std::nullopt;
    if (text[i] != '{') {
      literal += text[i++];
      continue;
    }
    size_t close = text.find('}', i);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = text.substr(i + 1, close - i - 1);
    if (!isVariableName(name)) return std::nullopt;
    segments.push_back({std::move(literal), std::string(name)});
    literal.clear();
    i = close + 1;
  }
  segments.push_back({std::move(literal), {}});
  return segments;
}

// The ends at which a variable starting at `start` may stop, longest first.
std::vector<size_t> variableEnds(std::string_view uri, size_t start) {
  // The start itself counts, for an empty value. An escape is stepped over whole: "a%41/b" from 0
  // gives 4, 1, 0.
  std::vector<size_t> ends{start};
  size_t i = start;
  while (i < uri.size()) {
    if (isUnreservedOrComma(uri[i])) {
      ++i;
    } else if (uri[i] == '%' && i + 2 < uri.size() && isHex(uri[i + 1]) && isHex(uri[i + 2])) {
      i += 3;
    } else {
      break;
    }
    ends.push_back(i);
  }
  return {ends.rbegin(), ends.rend()};
}

class Matcher {
 public:
  Matcher(const std::vector<Segment>& segments, std::string_view uri)
      : segments_(segments), uri_(uri), failed_(segments.size() * (uri.size() + 1), 0) {}

  // Matches segment `index` (its literal, then its variable) and everything after it at `pos`.
  bool match(size_t index, size_t pos, std::vector<std::string_view>& captures) {
    // The outcome depends only on segment and position, so a failed pair is not tried again, which
    // keeps backtracking from growing exponentially. The reference is taken before pos moves, so
    // it marks the entry position.
    char& failed = failed_[index * (uri_.size() + 1) + pos];
    if (failed) return false;
    const Segment& segment = segments_[index];
    if (uri_.substr(pos, segment.literal.size()) != segment.literal) return failed = 1, false;
    pos += segment.literal.size();
    if (index + 1 == segments_.size()) {
      if (pos == uri_.size()) return true;
      return failed = 1, false;
    }
    // For "{a}-{b}" and "x-y-z", a tries "x-y-z" and "x-y-" before "x-y" leaves a "-" to match,
    // and b gets "z". A failed try takes its capture back.
    for (size_t end : variableEnds(uri_, pos)) {
      captures.push_back(uri_.substr(pos, end - pos));
      if (match(index + 1, end, captures)) return true;
      captures.pop_back();
    }
    return failed = 1, false;
  }

 private:
  const std::vector<Segment>& segments_;
  std::string_view uri_;
  std::vector<char> failed_;  // (segment, position) pairs already known not to match
};

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it stays as it is. Decoded text is not decoded again:
    // "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += static_cast<char>(percent::hexValue(text[i + 1]) * 16 + percent::hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> splitValues(std::string_view captured) {
  std::vector<std::string> values;
  size_t start = 0;
  while (true) {
    size_t comma = captured.find(',', start);
    // Split first, decoded second, so an escaped comma stays inside its value: "a%2Cb,c" gives
    // "a,b" and "c". An empty capture gives one empty value.
    values.push_back(percentDecode(captured.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

}  // namespace

std::optional<std::vector<TemplateVariable>> matchUriTemplate(std::string_view uriTemplate,
                                                              std::string_view uri) {
  auto segments = parseTemplate(uriTemplate);
  if (!segments) return std::nullopt;
  std::vector<std::string_view> captures;
  Matcher matcher(*segments, uri);
  if (!matcher.match(0, 0, captures)) return std::nullopt;
  std::vector<TemplateVariable> variables;
  for (size_t i = 0; i < captures.size(); ++i) {
    variables.push_back({(*segments)[i].variable, splitValues(captures[i])});
  }
  return variables;
}

std::string expandSimpleValue(std::string_view value) { return percent::escapeKeeping(value, ""); }

}  // namespace mcp
