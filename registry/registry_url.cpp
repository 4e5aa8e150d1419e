/*
 * Decides whether a configured text can serve as the registry's base address, and words the error
 * when it cannot. checkRegistryUrl asks problem() for a reason; problem() splits the value into
 * scheme, user part and host with port, and leaves the last to hostPortProblem(). An empty reason
 * means valid. The reasons are string literals, so the returned views stay valid.
 */
#include "registry/registry_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "common/quote.h"

namespace registry {

namespace {

constexpr std::array<std::string_view, 2> kSchemes = {"http://", "https://"};
constexpr std::string_view kHiddenPassword = "***";

// The value as an error shows it. A refused value may hold a raw '/', '?' or '#' in its password,
// so here the user part runs to the last '@' of the whole value (a base address has no other).
std::string shownValue(std::string_view value) {
  size_t schemeEnd = value.find("://");
  size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  size_t colon = value.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(value);
  return fmt::format("{}{}{}", value.substr(0, start + colon + 1), kHiddenPassword, value.substr(at));
}

bool isHostChar(char c) {
  // The cast matters because std::isalnum is undefined for negative values other than EOF, which a
  // plain char above 127 can be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool isIpv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

// Why `hostPort` ("host", "host:port", "[v6]" or "[v6]:port") is not one; "" when it is.
std::string_view hostPortProblem(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  bool hasPort = false;
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return "the IPv6 address has no closing ']'";
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && after.front() != ':') return "only a port may follow the IPv6 address";
    if (host.empty() || !std::all_of(host.begin(), host.end(), isIpv6Char)) {
      return "the brackets must hold an IPv6 address";
    }
    hasPort = !after.empty();
    port = hasPort ? after.substr(1) : after;
  } else {
    // The first colon ends the host, so an unbracketed "::1" fails as a missing host, and "a:1:2"
    // leaves the port "1:2", which the number check refuses.
    size_t colon = hostPort.find(':');
    hasPort = colon != std::string_view::npos;
    host = hostPort.substr(0, colon);
    port = hasPort ? hostPort.substr(colon + 1) : std::string_view();
    if (host.empty()) return "the host is missing";
    if (!std::all_of(host.begin(), host.end(), isHostChar)) {
      return "the host may hold only letters, digits, '-', '.' and '_'";
    }
  }
  if (!hasPort) return {};
  unsigned number = 0;
  // from_chars stops at the first non-digit without failing, so "80x" is caught only by comparing
  // end with the end of the text. A number too large for unsigned comes back as an error in
  // parsed.
  auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || parsed != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    return "the port must be a number from 1 to 65535";
  }
  return {};
}

// Why `value` is not a base address; "" when it is.
std::string_view problem(std::string_view value) {
  auto scheme = std::find_if(kSchemes.begin(), kSchemes.end(),
                             [value](std::string_view s) { return value.substr(0, s.size()) == s; });
  if (scheme == kSchemes.end()) return "expected http://HOST[:PORT] or https://HOST[:PORT]";
  std::string_view rest = value.substr(scheme->size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t at = rest.rfind('@');
  std::string_view userPart = at == std::string_view::npos ? std::string_view() : rest.substr(0, at);
  std::string_view hostPort = at == std::string_view::npos ? rest : rest.substr(at + 1);
  if (hostPort.find_first_of("/?#") != std::string_view::npos) {
    return "a base address has no path, query or fragment: scheme://host[:port]";
  }
  if (userPart.find_first_of("/?#") != std::string_view::npos) {
    return "'/', '?' and '#' in the user name or password must be percent-encoded";
  }
  return hostPortProblem(hostPort);
}

}  // namespace

// problem() trims its own copy of the view, so an error still shows the trailing slashes as given.
// They are dropped here only after the value has passed.
Result<std::string> checkRegistryUrl(std::string_view value) {
  if (std::string_view why = problem(value); !why.empty()) {
    return makeError(
        fmt::format("invalid {} {}: {}", kRegistryUrlVariable, quoteText(shownValue(value)), why));
  }
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace registry
