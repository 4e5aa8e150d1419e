#include "oauth/token_checker.h"

namespace oauth {

namespace {

constexpr std::string_view kIssuerUnavailable = "the authorization server's signing keys cannot be fetched";

}  // namespace

TokenChecker::TokenChecker(http::HttpSender& sender, TokenRules rules, logging::Logger& logger)
    : rules_(std::move(rules)), keys_(sender, rules_.issuer, logger) {}

Async<TokenVerdict> TokenChecker::check(std::string_view token) const {
  Result<SignedToken> signedToken = readSignedToken(token);
  if (!signedToken) co_return TokenVerdict{Access::InvalidToken, tokenFaultText(TokenFault::Malformed)};
  // Refused before any key is asked for: a token signed with nothing, or HMAC, never fits a key.
  if (!algorithmNamed(signedToken->alg)) {
    co_return TokenVerdict{Access::InvalidToken, tokenFaultText(TokenFault::WrongAlgorithm)};
  }
  Result<std::shared_ptr<const KeySet>> keys = co_await keys_.keysFor(signedToken->kid);
  if (!keys) co_return TokenVerdict{Access::IssuerUnavailable, kIssuerUnavailable};
  TokenFault fault = checkSignature(*signedToken, **keys);
  if (fault == TokenFault::None) fault = checkClaims(*signedToken, rules_, std::chrono::system_clock::now());
  if (fault == TokenFault::None) co_return TokenVerdict{Access::Granted, {}};
  const Access access = fault == TokenFault::MissingScope ? Access::InsufficientScope : Access::InvalidToken;
  co_return TokenVerdict{access, tokenFaultText(fault)};
}

}  // namespace oauth
