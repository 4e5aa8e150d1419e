#include "httpserver/access_policy.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace httpserver {

namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1", "[::1]"};
constexpr std::string_view kLoopbackOriginScheme = "http://";
constexpr std::string_view kBearerScheme = "bearer ";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool isPort(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  for (std::string_view name : kLoopbackNames) {
    if (host.size() < name.size() || !equalsIgnoringCase(host.substr(0, name.size()), name)) continue;
    std::string_view rest = host.substr(name.size());
    if (rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)))) return true;
  }
  return false;
}

bool isAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  if (origin.size() > kLoopbackOriginScheme.size() &&
      equalsIgnoringCase(origin.substr(0, kLoopbackOriginScheme.size()), kLoopbackOriginScheme) &&
      isLoopbackHost(origin.substr(kLoopbackOriginScheme.size()))) {
    return true;
  }
  return std::any_of(allowed.begin(), allowed.end(),
                     [origin](const std::string& entry) { return equalsIgnoringCase(origin, entry); });
}

bool bearerTokenMatches(std::string_view authorization, std::string_view token) {
  if (authorization.size() < kBearerScheme.size() ||
      !equalsIgnoringCase(authorization.substr(0, kBearerScheme.size()), kBearerScheme)) {
    return false;
  }
  std::string_view given = trim(authorization.substr(kBearerScheme.size()));
  // Every byte of the token is looked at whatever the given text holds, so the time taken tells
  // nothing about how much of it matched.
  unsigned difference = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i) {
    unsigned char offered = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= offered ^ static_cast<unsigned char>(token[i]);
  }
  return difference == 0;
}

std::vector<std::string> splitOriginList(std::string_view list) {
  std::vector<std::string> entries;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

}  // namespace httpserver
