#include "oauth/web_url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace oauth {

namespace {

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

Result<WebUrl> readWebUrl(std::string_view text) {
  auto invalid = [text](std::string_view why) { return makeError(fmt::format("\"{}\": {}", text, why)); };
  WebUrl url;
  std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return invalid("expected http:// or https://");
  url.scheme = std::string(text.substr(0, schemeEnd));
  if (url.scheme != "http" && url.scheme != "https") return invalid("expected http:// or https://");
  std::string_view rest = text.substr(schemeEnd + 3);
  if (rest.find_first_of("?#") != std::string_view::npos)
    return invalid("a query or fragment is not allowed");
  std::size_t pathStart = rest.find('/');
  url.authority = std::string(rest.substr(0, pathStart));
  url.path = pathStart == std::string_view::npos ? std::string() : std::string(rest.substr(pathStart));
  if (url.authority.find('@') != std::string::npos) return invalid("a user part is not allowed");
  // "[::1]:8080" has its last colon after the bracket and gives the host "[::1]"; in a plain
  // "[::1]" a "]" follows the last colon, so there is no port to cut.
  std::size_t portColon = url.authority.rfind(':');
  if (portColon != std::string::npos && url.authority.find(']', portColon) != std::string::npos) {
    portColon = std::string::npos;  // the colons of a bracketed IPv6 address
  }
  url.host = url.authority.substr(0, portColon);
  // Also catches ":8080", where only a port was given.
  if (url.host.empty()) return invalid("the host is missing");
  return url;
}

Status requireHttpsOffLoopback(std::string_view text, std::string_view what) {
  Result<WebUrl> url = readWebUrl(text);
  if (!url) return wrapError(fmt::format("invalid {}", what), std::move(url).error());
  if (url->scheme != "https" && !isLoopbackHost(url->host)) {
    return makeError(fmt::format("{} \"{}\" must use https (plain http only on loopback)", what, text));
  }
  return {};
}

}  // namespace oauth
