// Access tokens as JWTs signed in JWS compact form (RFC 7519, RFC 7515), checked here without asking
// the issuer: the signature against the issuer's keys, then the claims against this resource.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "oauth/signing_keys.h"

namespace oauth {

// What a token must say to be let in.
struct TokenRules {
  std::string issuer;    // "iss", compared exactly
  std::string resource;  // one of "aud" (a string or an array of them)
  std::string scope;     // one of "scope" (space-separated) or "scp"; empty: none needed
};

// A token split into its parts, its header read.
struct SignedToken {
  std::string_view signingInput;  // header.payload, as signed
  std::string signature;
  std::string alg;
  std::string kid;
  std::string claims;  // the payload: a JSON object
};

// Why a token is refused; the texts (tokenFaultText) never hold any of the token.
enum class TokenFault {
  None,
  Malformed,
  UnknownKey,      // no key of the issuer's has its kid (worth fetching the keys again)
  WrongAlgorithm,  // "none", one this server does not verify, or one its key does not fit
  BadSignature,
  WrongIssuer,
  WrongAudience,
  NoExpiry,
  Expired,
  NotYetValid,
  MissingScope,  // valid, but without the scope the resource needs (403, not 401)
};

std::string_view tokenFaultText(TokenFault fault);

// Splits and reads `compact` ("header.payload.signature"); views into it stay valid while it does.
Result<SignedToken> readSignedToken(std::string_view compact);

// The signature, with the key the token's kid names, under the algorithm that key fits.
TokenFault checkSignature(const SignedToken& token, const KeySet& keys);

struct ClaimsVerdict {
  TokenFault fault = TokenFault::None;
  double validUntil = 0;  // with no fault: exp with the leeway, in seconds since the epoch
};

// The claims at `now`: issuer, audience, expiry and not-before (each with limits::kTokenClockLeeway),
// then the scope.
ClaimsVerdict checkClaims(const SignedToken& token, const TokenRules& rules,
                          std::chrono::system_clock::time_point now);

}  // namespace oauth
