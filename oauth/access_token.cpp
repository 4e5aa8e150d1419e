/*
 * Checks signed JWT access tokens in three steps. readSignedToken splits and decodes the compact
 * form, checkSignature finds the key and verifies the signature over the text as sent, and
 * checkClaims tests issuer, audience, times and scope. Callers must take them in that order and
 * rely on the claims only once the signature has passed, since checkClaims does not look at it.
 * The two checks stop at the first fault and return it as a TokenFault, which tokenFaultText puts
 * into words.
 */
#include "oauth/access_token.h"

#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <array>
#include <cmath>
#include <memory>

#include "common/limits.h"
#include "json/document.h"
#include "oauth/base64url.h"

namespace oauth {

namespace {

// An ES256 signature: r and s, 32 bytes each (RFC 7518 section 3.4).
constexpr std::size_t kEs256SignatureBytes = 64;

// The pointer's type picks the matching free function, so an Owned object is released on every
// early return.
struct FreeSsl {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
  void operator()(BIGNUM* number) const { BN_free(number); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeSsl>;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The DER form OpenSSL verifies, from JWS's r||s.
std::optional<std::string> derSignature(std::string_view raw) {
  // The exact length matters because the calls below read 32 bytes from each half without knowing
  // where the text ends.
  if (raw.size() != kEs256SignatureBytes) return std::nullopt;
  const std::size_t half = raw.size() / 2;
  Owned<ECDSA_SIG> signature(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes(raw), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes(raw) + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then they belong to this
  // function, so the failing branch frees them by hand; BN_free accepts null.
  if (!signature || r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // A null output only measures. The size varies with the values, as DER drops leading zero bytes
  // and adds one where the top bit is set.
  int size = i2d_ECDSA_SIG(signature.get(), nullptr);
  if (size <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(size), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  // The call moves `out` past the bytes it writes, which is why it gets a pointer of its own.
  if (i2d_ECDSA_SIG(signature.get(), &out) != size) return std::nullopt;
  return der;
}

bool verified(Algorithm algorithm, EVP_PKEY* key, std::string_view input, std::string_view signature) {
  // Declared outside the branch because `signature` becomes a view of it and is read by the last
  // call.
  std::string der;
  if (algorithm == Algorithm::ES256) {
    std::optional<std::string> converted = derSignature(signature);
    if (!converted) return false;
    der = std::move(*converted);
    signature = der;
  }
  Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;  // owned by the digest context
  // EdDSA does its own hashing, and OpenSSL wants a null digest for it.
  const EVP_MD* digest = algorithm == Algorithm::EdDSA ? nullptr : EVP_sha256();
  if (!context || EVP_DigestVerifyInit(context.get(), &keyContext, digest, nullptr, key) != 1) return false;
  // Plain RSA keys default to PKCS#1 v1.5 padding, so PSS has to be set, and only after the init
  // call has supplied keyContext. The salt must be as long as the digest, 32 bytes.
  if (algorithm == Algorithm::PS256 &&
      (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_DIGEST) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(keyContext, EVP_sha256()) != 1)) {
    return false;
  }
  // The one-shot call is the form EdDSA supports. Only 1 means a match: 0 is a mismatch and other
  // values are errors, so a plain truth test would let errors pass.
  return EVP_DigestVerify(context.get(), bytes(signature), signature.size(), bytes(input), input.size()) == 1;
}

// An absent member and one that is not a string both give an empty view. The text belongs to the
// parsed document, which must outlive the view.
std::string_view stringMember(simdjson::dom::element object, std::string_view name) {
  std::string_view text;
  if (object[name].get_string().get(text) != simdjson::SUCCESS) return {};
  return text;
}

// A NumericDate member (seconds since the epoch, perhaps with a fraction); none when absent or not a number.
std::optional<double> dateMember(simdjson::dom::element object, std::string_view name) {
  double seconds = 0;
  if (object[name].get_double().get(seconds) != simdjson::SUCCESS || !std::isfinite(seconds))
    return std::nullopt;
  return seconds;
}

// "aud" may be one string or an array. The match is exact, and array entries that are not strings
// are passed over.
bool audienceHolds(simdjson::dom::element claims, std::string_view resource) {
  simdjson::dom::element audience;
  if (claims["aud"].get(audience) != simdjson::SUCCESS) return false;
  std::string_view one;
  if (audience.get_string().get(one) == simdjson::SUCCESS) return one == resource;
  simdjson::dom::array list;
  if (audience.get_array().get(list) != simdjson::SUCCESS) return false;
  for (simdjson::dom::element entry : list) {
    if (entry.get_string().get(one) == simdjson::SUCCESS && one == resource) return true;
  }
  return false;
}

bool wordListHolds(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    std::size_t space = list.find(' ');
    // Compares whole words, so "read" is not found in "readonly". Without a further space, substr
    // takes all that is left, and the last word is compared before the loop ends.
    if (list.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// "scope" as a space-separated string; "scp" as such a string or as an array of names.
bool scopeHolds(simdjson::dom::element claims, std::string_view scope) {
  if (wordListHolds(stringMember(claims, "scope"), scope)) return true;
  if (wordListHolds(stringMember(claims, "scp"), scope)) return true;
  simdjson::dom::array list;
  if (claims["scp"].get_array().get(list) != simdjson::SUCCESS) return false;
  for (simdjson::dom::element entry : list) {
    std::string_view name;
    if (entry.get_string().get(name) == simdjson::SUCCESS && name == scope) return true;
  }
  return false;
}

}  // namespace

std::string_view tokenFaultText(TokenFault fault) {
  switch (fault) {
    case TokenFault::None:
      return "valid";
    case TokenFault::Malformed:
      return "the token is not a signed JWT";
    case TokenFault::UnknownKey:
      return "the token is signed with a key the issuer does not publish";
    case TokenFault::WrongAlgorithm:
      return "the token's signing algorithm is not accepted for its key";
    case TokenFault::BadSignature:
      return "the token's signature does not verify";
    case TokenFault::WrongIssuer:
      return "the token is from another issuer";
    case TokenFault::WrongAudience:
      return "the token is not meant for this resource";
    case TokenFault::NoExpiry:
      return "the token has no expiry";
    case TokenFault::Expired:
      return "the token has expired";
    case TokenFault::NotYetValid:
      return "the token is not valid yet";
    case TokenFault::MissingScope:
      return "the token lacks the required scope";
  }
  return "invalid token";
}

Result<SignedToken> readSignedToken(std::string_view compact) {
  const Error malformed = makeError(std::string(tokenFaultText(TokenFault::Malformed)));
  std::size_t first = compact.find('.');
  // With no first dot, npos is passed on as it is; npos + 1 would wrap to 0 and search from the
  // start.
  std::size_t second = first == std::string_view::npos ? first : compact.find('.', first + 1);
  // Exactly two dots are allowed: "a.b.c" passes, "a.b" and "a.b.c.d" do not.
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos)
    return malformed;
  Result<std::string> header = decodeBase64Url(compact.substr(0, first));
  // The length leaves out both dots: in "ab.cde.f" they are at 2 and 6, which gives 3.
  Result<std::string> claims = decodeBase64Url(compact.substr(first + 1, second - first - 1));
  Result<std::string> signature = decodeBase64Url(compact.substr(second + 1));
  if (!header || !claims || !signature) return malformed;
  Result<json::Document> headerDocument = json::Document::parse(*header);
  if (!headerDocument || !headerDocument->root().is_object()) return malformed;
  simdjson::dom::element root = headerDocument->root();
  // Extensions the token says must be understood are not: refused, as RFC 7515 asks.
  if (root["crit"].error() != simdjson::NO_SUCH_FIELD) return malformed;
  Result<json::Document> claimsDocument = json::Document::parse(*claims);
  // Parsed here only to refuse claims that are not a JSON object. The token keeps the text, and
  // checkClaims parses it again.
  if (!claimsDocument || !claimsDocument->root().is_object()) return malformed;
  // "alg" and "kid" are copied into strings because their views point into headerDocument, which
  // ends with this function. Either is empty when the header lacks it.
  return SignedToken{compact.substr(0, second), std::move(*signature), std::string(stringMember(root, "alg")),
                     std::string(stringMember(root, "kid")), std::move(*claims)};
}

TokenFault checkSignature(const SignedToken& token, const KeySet& keys) {
  std::optional<Algorithm> algorithm = algorithmNamed(token.alg);
  if (!algorithm) return TokenFault::WrongAlgorithm;
  const SigningKey* key = keys.find(token.kid);
  if (key == nullptr) return TokenFault::UnknownKey;
  // The token names its own algorithm, so the key must accept it as well; otherwise the header
  // alone would decide how the key is used.
  if (!key->verifies(*algorithm)) return TokenFault::WrongAlgorithm;
  return verified(*algorithm, key->key.get(), token.signingInput, token.signature) ? TokenFault::None
                                                                                   : TokenFault::BadSignature;
}

ClaimsVerdict checkClaims(const SignedToken& token, const TokenRules& rules,
                          std::chrono::system_clock::time_point now) {
  Result<json::Document> document = json::Document::parse(token.claims);
  if (!document) return {TokenFault::Malformed};
  simdjson::dom::element claims = document->root();
  if (stringMember(claims, "iss") != rules.issuer) return {TokenFault::WrongIssuer};
  if (!audienceHolds(claims, rules.resource)) return {TokenFault::WrongAudience};
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double leeway = static_cast<double>(limits::kTokenClockLeeway.count());
  std::optional<double> expiry = dateMember(claims, "exp");
  if (!expiry) return {TokenFault::NoExpiry};
  // Expiry is stretched by the leeway: if that were 30 seconds, an "exp" of 1000 would pass at
  // 1029.9 and be expired at 1030.
  if (seconds >= *expiry + leeway) return {TokenFault::Expired};
  std::optional<double> notBefore = dateMember(claims, "nbf");
  // "nbf" is optional, but dateMember gives none both for an absent member and for one that is not
  // a number. The second lookup tells them apart, so an unreadable "nbf" is refused and not
  // ignored.
  if (claims["nbf"].error() != simdjson::NO_SUCH_FIELD && !notBefore) return {TokenFault::Malformed};
  if (notBefore && seconds < *notBefore - leeway) return {TokenFault::NotYetValid};
  // An empty required scope turns this check off.
  if (!rules.scope.empty() && !scopeHolds(claims, rules.scope)) return {TokenFault::MissingScope};
  // Also returns the moment from which the token counts as expired, leeway included, in seconds
  // since the epoch.
  return {TokenFault::None, *expiry + leeway};
}

}  // namespace oauth
