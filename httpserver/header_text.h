// Small helpers for header values: optional white space and letter case.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace httpserver {

// Without the spaces and tabs around it.
inline std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The entries of a comma-separated list, trimmed, empty ones dropped.
inline std::vector<std::string_view> commaSeparated(std::string_view list) {
  std::vector<std::string_view> entries;
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = trimmed(list.substr(0, comma));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) return entries;
    list.remove_prefix(comma + 1);
  }
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace httpserver
