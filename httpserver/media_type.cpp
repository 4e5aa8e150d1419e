/*
 * Matches header values against media types. accepts() splits the list at commas, turns each
 * element into a lower-case range with a weight, and lets the closest match decide; mediaType()
 * only cuts at the first semicolon. The pieces are views into the caller's text, and only the
 * lowered names are copies.
 */
#include "httpserver/media_type.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "httpserver/header_text.h"

namespace httpserver {

namespace {

constexpr int kFullWeight = 1000;  // weights in thousandths, the finest a qvalue has

std::string lowered(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The pieces of `text` between `separator`s that stand outside quoted strings.
std::vector<std::string_view> splitOutsideQuotes(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash inside quotes hides the next character, so a;x="1,\"2",b splits at its last
    // comma only.
    if (quoted && text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && text[i] == separator) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest is added even when empty, so the result has at least one piece; rangeOf() relies on
  // that for parts[0].
  pieces.push_back(text.substr(start));
  return pieces;
}

// A qvalue, "0" to "1" with up to three decimals, in thousandths.
std::optional<int> weightOf(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int weight = text[0] == '1' ? kFullWeight : 0;
  if (text.size() == 1) return weight;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  // "0.25" adds 2 * 100 and then 5 * 10, giving 250. "1.5" reaches 1500 and is refused below.
  int scale = kFullWeight;
  for (char digit : text.substr(2)) {
    if (digit < '0' || digit > '9') return std::nullopt;
    scale /= 10;
    weight += (digit - '0') * scale;
  }
  if (weight > kFullWeight) return std::nullopt;
  return weight;
}

struct MediaRange {
  std::string type;  // lower case: "application/json", "application/*" or "*/*"
  int weight = kFullWeight;
};

std::optional<MediaRange> rangeOf(std::string_view element) {
  std::vector<std::string_view> parts = splitOutsideQuotes(element, ';');
  MediaRange range{lowered(trimmed(parts[0]))};
  size_t slash = range.type.find('/');
  if (slash == 0 || slash == std::string::npos || slash + 1 == range.type.size() ||
      (range.type[0] == '*' && range.type != "*/*")) {
    return std::nullopt;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view parameter = trimmed(parts[i]);
    size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !equalsIgnoringCase(trimmed(parameter.substr(0, equals)), "q")) {
      continue;
    }
    std::optional<int> weight = weightOf(trimmed(parameter.substr(equals + 1)));
    // An unreadable q drops the whole element instead of leaving it at full weight.
    if (!weight) return std::nullopt;
    range.weight = *weight;
  }
  return range;
}

// How closely `range` names `type`: 3 exactly, 2 by its top-level type, 1 as */*, 0 not at all.
int specificity(const MediaRange& range, std::string_view type) {
  if (range.type == type) return 3;
  if (range.type == "*/*") return 1;
  return range.type == std::string(type.substr(0, type.find('/') + 1)) + "*" ? 2 : 0;
}

}  // namespace

std::string mediaType(std::string_view value) { return lowered(trimmed(value.substr(0, value.find(';')))); }

bool accepts(std::string_view accept, std::string_view type) {
  int closest = 0;
  int weight = 0;
  for (std::string_view element : splitOutsideQuotes(accept, ',')) {
    std::optional<MediaRange> range = rangeOf(element);
    if (!range) continue;
    int match = specificity(*range, type);
    if (match == 0 || match < closest) continue;
    // Two ranges equally close: the more generous weight counts.
    weight = match > closest ? range->weight : std::max(weight, range->weight);
    closest = match;
  }
  return closest > 0 && weight > 0;
}

}  // namespace httpserver
