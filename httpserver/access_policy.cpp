#include "httpserver/access_policy.h"

#include <algorithm>
#include <array>

#include "httpserver/header_text.h"

namespace httpserver {

namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1", "[::1]"};
constexpr std::string_view kLoopbackOriginScheme = "http://";
constexpr std::string_view kBearerScheme = "bearer ";

bool isPort(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `host` is `name`, with or without a port.
bool namesHost(std::string_view host, std::string_view name) {
  if (host.size() < name.size() || !equalsIgnoringCase(host.substr(0, name.size()), name)) return false;
  std::string_view rest = host.substr(name.size());
  return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
}

}  // namespace

bool isLoopbackHost(std::string_view host, std::string_view listenAddress) {
  if (std::any_of(kLoopbackNames.begin(), kLoopbackNames.end(),
                  [host](std::string_view name) { return namesHost(host, name); })) {
    return true;
  }
  if (listenAddress.empty()) return false;
  // An IPv6 address stands in brackets in a Host header.
  if (listenAddress.find(':') == std::string_view::npos) return namesHost(host, listenAddress);
  std::string bracketed;
  bracketed.append("[").append(listenAddress).append("]");
  return namesHost(host, bracketed);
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

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  if (authorization.size() < kBearerScheme.size() ||
      !equalsIgnoringCase(authorization.substr(0, kBearerScheme.size()), kBearerScheme)) {
    return std::nullopt;
  }
  std::string_view given = trimmed(authorization.substr(kBearerScheme.size()));
  if (given.empty()) return std::nullopt;
  return given;
}

bool bearerTokenMatches(std::string_view authorization, std::string_view token) {
  std::optional<std::string_view> found = bearerToken(authorization);
  if (!found) return false;
  std::string_view given = *found;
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
  for (std::string_view entry : commaSeparated(list)) entries.emplace_back(entry);
  return entries;
}

}  // namespace httpserver
