// The access check of an OAuth-protected server: a bearer token is let in when it is a JWT the
// issuer signed, for this resource, in date and with the scope asked for.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Tokens let in are remembered by their SHA-256 (limits::kMaxRememberedTokens of them, each until it expires
// but for limits::kRememberedTokenLife at most): the same token again is let in without verifying its
// signature once more.
// Thread contract: check() from coroutines on any number of event loops at once; the rules never
// change, the remembered tokens are under their own mutex, the keys keep their own contract.
class TokenChecker {
 public:
  // `sender` and `logger` must outlive this object.
  TokenChecker(http::HttpSender& sender, TokenRules rules, logging::Logger& logger);

  // `token`: what followed "Bearer " in the Authorization header.
  Async<TokenVerdict> check(std::string_view token) const;

  const TokenRules& rules() const { return rules_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // By the token's SHA-256 digest; an empty digest is never remembered.
  bool remembered(std::string_view digest, double now) const;
  void remember(std::string_view digest, double until, double now) const;

  const TokenRules rules_;
  mutable IssuerKeys keys_;
  mutable std::shared_mutex rememberedMutex_;
  // A token's SHA-256 → until when it is let in, in seconds since the epoch.
  mutable std::unordered_map<std::string, double, TextHash, std::equal_to<>> remembered_;
};

}  // namespace oauth
