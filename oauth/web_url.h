// The http(s) URLs OAuth settings and documents name: the issuer, the resource, the JWKS.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace oauth {

struct WebUrl {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port], as written
  std::string host;       // without the port; an IPv6 address keeps its brackets
  std::string path;       // "" or from "/" on
};

// An absolute http or https URL without query, fragment or user part.
Result<WebUrl> readWebUrl(std::string_view text);

// https, or plain http to a loopback host (localhost, 127.0.0.0/8, [::1]), which tests use; `what`
// names the URL in the error.
Status requireHttpsOffLoopback(std::string_view text, std::string_view what);

}  // namespace oauth
