// The access check of an OAuth-protected server: a bearer token is let in when it is a JWT the
// issuer signed, for this resource, in date and with the scope asked for.
#pragma once

#include <string>
#include <string_view>

#include "common/async.h"
#include "httpclient/http_sender.h"
#include "log/logger.h"
#include "oauth/access_token.h"
#include "oauth/issuer_keys.h"

namespace oauth {

// Why a request is let in or not; each refusal has its own answer (401, 403, 503).
enum class Access { Granted, NoToken, InvalidToken, InsufficientScope, IssuerUnavailable };

struct TokenVerdict {
  Access access = Access::Granted;
  std::string_view reason;  // a fixed text for the client; never any of the token
};

// Thread contract: check() from coroutines on any number of event loops at once; the rules never
// change, the keys keep their own contract.
class TokenChecker {
 public:
  // `sender` and `logger` must outlive this object.
  TokenChecker(http::HttpSender& sender, TokenRules rules, logging::Logger& logger);

  // `token`: what followed "Bearer " in the Authorization header.
  Async<TokenVerdict> check(std::string_view token) const;

  const TokenRules& rules() const { return rules_; }

 private:
  const TokenRules rules_;
  mutable IssuerKeys keys_;
};

}  // namespace oauth
