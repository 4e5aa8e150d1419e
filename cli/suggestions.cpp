/*
 * Finds the candidates that resemble a mistyped word and lays them out as text that can be
 * appended to an error message.
 */
#include "cli/suggestions.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace cli {

namespace {

constexpr size_t kMaxSuggestionDistance = 2;

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

size_t editDistance(std::string_view a, std::string_view b) {
  std::string x = lowerAscii(a);
  std::string y = lowerAscii(b);
  // Only one row of the distance table is kept: row[j] is the cost of turning the first i letters
  // of x into the first j of y. For i = 0 that is j insertions.
  std::vector<size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      // Saved before it is overwritten, as it is the diagonal for the next column.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::vector<std::string> suggestionsAmong(const std::vector<std::string>& candidates, std::string_view word) {
  std::string lowerWord = lowerAscii(word);
  std::vector<std::string> suggestions;
  for (const std::string& candidate : candidates) {
    // The prefix test catches unfinished words: `pow` is 7 edits from `powershell` but begins it.
    if (editDistance(candidate, word) <= kMaxSuggestionDistance ||
        lowerAscii(candidate).starts_with(lowerWord)) {
      suggestions.push_back(candidate);
    }
  }
  return suggestions;
}

std::string suggestionText(const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return {};
  std::string text = "\n\nDid you mean this?\n";
  for (const std::string& suggestion : suggestions) text.append("\t").append(suggestion).append("\n");
  return text;
}

}  // namespace cli
