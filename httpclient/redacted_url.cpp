#include "httpclient/redacted_url.h"

namespace http {

namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kHiddenPassword = "***";

}  // namespace

std::string redactedUrl(std::string_view url) {
  size_t schemeEnd = url.find(kSchemeEnd);
  if (schemeEnd == std::string_view::npos) return std::string(url);
  size_t start = schemeEnd + kSchemeEnd.size();
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  size_t at = authority.rfind('@');
  size_t colon = authority.substr(0, at == std::string_view::npos ? 0 : at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, start + colon + 1));
  shown.append(kHiddenPassword).append(url.substr(start + at));
  return shown;
}

}  // namespace http
