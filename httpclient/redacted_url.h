// URLs as texts show them: in log lines and error messages, never with a password.
#pragma once

#include <string>
#include <string_view>

namespace http {

// `url` with the password of its user part ("scheme://user:password@host/...") replaced by ***; the
// user name is kept. The user part is what comes before the last '@' of the authority, which ends
// at the first '/', '?' or '#' after "://". A URL without a password is returned as it stands.
std::string redactedUrl(std::string_view url);

}  // namespace http
