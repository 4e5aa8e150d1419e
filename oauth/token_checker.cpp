/*
 * Decides whether a bearer token is let in, cheapest test first. check() looks the token's digest
 * up among those granted before; otherwise it reads the token, gets the issuer's keys, verifies
 * the signature and only then judges the claims, since unverified claims prove nothing. A grant is
 * stored by remember(), so later calls with the same token can stop at the lookup.
 */
#include "oauth/token_checker.h"

#include <algorithm>
#include <chrono>

#include "common/limits.h"
#include "common/sha256.h"

namespace oauth {

namespace {

constexpr std::string_view kIssuerUnavailable = "the authorization server's signing keys cannot be fetched";

// A token is remembered by its SHA-256, so the tokens themselves are not kept; "" when hashing fails.
std::string digestOf(std::string_view token) { return hashing::sha256(token).value_or(std::string()); }

}  // namespace

// keys_ takes the issuer from rules_, not from the parameter, which has been moved from; this
// needs rules_ declared before keys_.
TokenChecker::TokenChecker(http::HttpSender& sender, TokenRules rules, logging::Logger& logger)
    : rules_(std::move(rules)), keys_(sender, rules_.issuer, logger) {}

bool TokenChecker::remembered(std::string_view digest, double now) const {
  if (digest.empty()) return false;
  std::shared_lock lock(rememberedMutex_);
  auto found = remembered_.find(digest);
  return found != remembered_.end() && now < found->second;
}

void TokenChecker::remember(std::string_view digest, double until, double now) const {
  if (digest.empty()) return;
  std::lock_guard lock(rememberedMutex_);
  if (remembered_.size() >= limits::kMaxRememberedTokens) {
    // When full, expired entries go first; if that frees nothing the whole map is cleared, which
    // costs those tokens just one more full check.
    std::erase_if(remembered_, [now](const auto& entry) { return entry.second <= now; });
    if (remembered_.size() >= limits::kMaxRememberedTokens) remembered_.clear();
  }
  const double most = now + static_cast<double>(limits::kRememberedTokenLife.count());
  remembered_.insert_or_assign(std::string(digest), std::min(until, most));
}

Async<TokenVerdict> TokenChecker::check(std::string_view token) const {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string digest = digestOf(token);
  if (remembered(digest, now)) co_return TokenVerdict{Access::Granted, {}};
  // The result holds views into `token`, so the caller's text must stay alive across the wait for
  // the keys below.
  Result<SignedToken> signedToken = readSignedToken(token);
  if (!signedToken) co_return TokenVerdict{Access::InvalidToken, tokenFaultText(TokenFault::Malformed)};
  // Refused before any key is asked for: a token signed with nothing, or HMAC, never fits a key.
  if (!algorithmNamed(signedToken->alg)) {
    co_return TokenVerdict{Access::InvalidToken, tokenFaultText(TokenFault::WrongAlgorithm)};
  }
  Result<std::shared_ptr<const KeySet>> keys = co_await keys_.keysFor(signedToken->kid);
  if (!keys) co_return TokenVerdict{Access::IssuerUnavailable, kIssuerUnavailable};
  TokenFault fault = checkSignature(*signedToken, **keys);
  if (fault == TokenFault::None) {
    // The clock is read again because the wait for the keys may have taken a while, and the token
    // can expire meanwhile.
    const ClaimsVerdict claims = checkClaims(*signedToken, rules_, std::chrono::system_clock::now());
    fault = claims.fault;
    if (fault == TokenFault::None) remember(digest, claims.validUntil, now);
  }
  if (fault == TokenFault::None) co_return TokenVerdict{Access::Granted, {}};
  const Access access = fault == TokenFault::MissingScope ? Access::InsufficientScope : Access::InvalidToken;
  co_return TokenVerdict{access, tokenFaultText(fault)};
}

}  // namespace oauth
