// "Did you mean this?" for mistyped command names and arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The candidates within edit distance 2 of `word` or starting with it, both ignoring case.
std::vector<std::string> suggestionsAmong(const std::vector<std::string>& candidates, std::string_view word);

// "\n\nDid you mean this?\n" and one tab-indented line per suggestion; empty when there are none.
std::string suggestionText(const std::vector<std::string>& suggestions);

// Edit distance (insertions, deletions, substitutions), ignoring ASCII case.
size_t editDistance(std::string_view a, std::string_view b);

}  // namespace cli
