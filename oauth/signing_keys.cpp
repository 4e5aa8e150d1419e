/*
 * Turns a JWK Set into OpenSSL public keys, each with the algorithms it may verify. readKeySet()
 * walks the "keys" array and passes each object to signingKey(), which picks a builder by "kty";
 * the RSA and EC builders fill an OpenSSL parameter list and finish in keyFrom(), while Ed25519
 * takes the raw bytes directly. A failure in signingKey() drops that key alone. The simdjson
 * values are views into the document parsed in readKeySet(), so the text a SigningKey keeps is
 * copied out of it.
 */
#include "oauth/signing_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>

#include "json/document.h"
#include "oauth/base64url.h"

namespace oauth {

namespace {

constexpr std::array<std::pair<std::string_view, Algorithm>, 4> kAlgorithmNames = {{
    {"RS256", Algorithm::RS256},
    {"PS256", Algorithm::PS256},
    {"ES256", Algorithm::ES256},
    {"EdDSA", Algorithm::EdDSA},
}};
// The coordinates of a P-256 point and an Ed25519 public key, in bytes.
constexpr std::size_t kP256CoordinateBytes = 32;
constexpr std::size_t kEd25519KeyBytes = 32;

// One deleter with an overload for each OpenSSL type, so that Owned<T> picks the matching free
// function on early returns too.
struct FreeParams {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
  void operator()(BIGNUM* number) const { BN_free(number); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeParams>;

// A string member of `jwk`, "" when absent or not a string.
std::string_view member(simdjson::dom::object jwk, std::string_view name) {
  std::string_view text;
  if (jwk[name].get_string().get(text) != simdjson::SUCCESS) return {};
  return text;
}

Result<std::string> bytesOf(simdjson::dom::object jwk, std::string_view name) {
  std::string_view text = member(jwk, name);
  // Absent, not a string and empty are one case here, because member() answers "" for each.
  if (text.empty()) return makeError(std::string("no ").append(name));
  return decodeBase64Url(text);
}

// The key from parameters in OpenSSL's names for `type` ("RSA", "EC").
Result<KeyHandle> keyFrom(const char* type, OSSL_PARAM_BLD* builder) {
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder));
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  // The null checks come first, since || stops before the calls that would use a missing context
  // or parameter list.
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return makeError(std::string("unusable ").append(type).append(" key"));
  }
  return KeyHandle(key);
}

Result<KeyHandle> rsaKey(simdjson::dom::object jwk) {
  Result<std::string> n = bytesOf(jwk, "n");
  Result<std::string> e = bytesOf(jwk, "e");
  if (!n) return std::move(n).error();
  if (!e) return std::move(e).error();
  auto number = [](const std::string& bytes) {
    return Owned<BIGNUM>(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), nullptr));
  };
  // The builder refers to these numbers without copying them, so they must live until keyFrom()
  // has made the parameter list.
  Owned<BIGNUM> modulus = number(*n), exponent = number(*e);
  Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    return makeError("unusable RSA key");
  }
  return keyFrom("RSA", builder.get());
}

Result<KeyHandle> p256Key(simdjson::dom::object jwk) {
  if (member(jwk, "crv") != "P-256") return makeError("unsupported curve");
  Result<std::string> x = bytesOf(jwk, "x");
  Result<std::string> y = bytesOf(jwk, "y");
  if (!x) return std::move(x).error();
  if (!y) return std::move(y).error();
  // The point has no separators and is split by length, so x and y must be exactly 32 bytes each,
  // 65 with the prefix. A coordinate written without its leading zero bytes is refused.
  if (x->size() != kP256CoordinateBytes || y->size() != kP256CoordinateBytes) {
    return makeError("wrong P-256 coordinate length");
  }
  // The uncompressed point: 0x04, x, y.
  std::string point = std::string(1, '\x04') + *x + *y;
  Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) !=
          1) {
    return makeError("unusable EC key");
  }
  return keyFrom("EC", builder.get());
}

Result<KeyHandle> ed25519Key(simdjson::dom::object jwk) {
  if (member(jwk, "crv") != "Ed25519") return makeError("unsupported curve");
  Result<std::string> x = bytesOf(jwk, "x");
  if (!x) return std::move(x).error();
  if (x->size() != kEd25519KeyBytes) return makeError("wrong Ed25519 key length");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(x->data()), x->size());
  if (key == nullptr) return makeError("unusable Ed25519 key");
  return KeyHandle(key);
}

Result<SigningKey> signingKey(simdjson::dom::object jwk) {
  std::string_view use = member(jwk, "use");
  if (!use.empty() && use != "sig") return makeError("not a signing key");
  std::string_view kty = member(jwk, "kty");
  SigningKey key;
  // Starts as a failure, so a "kty" that no branch below takes leaves through the same check as a
  // key that could not be built.
  Result<KeyHandle> made = makeError("unsupported key type");
  if (kty == "RSA") {
    made = rsaKey(jwk);
    key.algorithms = {Algorithm::RS256, Algorithm::PS256};
  } else if (kty == "EC") {
    made = p256Key(jwk);
    key.algorithms = {Algorithm::ES256};
  } else if (kty == "OKP") {
    made = ed25519Key(jwk);
    key.algorithms = {Algorithm::EdDSA};
  }
  if (!made) return std::move(made).error();
  key.key = std::move(*made);
  // A named algorithm narrows the key to it, and must be one its kind verifies.
  if (std::string_view alg = member(jwk, "alg"); !alg.empty()) {
    std::optional<Algorithm> named = algorithmNamed(alg);
    // An RSA key with "alg" "PS256" keeps PS256 alone; with "ES256" it is refused, since its list
    // so far holds only RS256 and PS256.
    if (!named || !key.verifies(*named)) return makeError("algorithm does not fit the key");
    key.algorithms = {*named};
  }
  key.kid = std::string(member(jwk, "kid"));
  return key;
}

}  // namespace

bool SigningKey::verifies(Algorithm algorithm) const {
  return std::find(algorithms.begin(), algorithms.end(), algorithm) != algorithms.end();
}

// The pointer is into keys_ and lasts no longer than this set. Where two keys share a kid, the
// first in the document's order wins. A named kid must match even when the set has a single key,
// which is what lets IssuerKeys notice a key it lacks.
const SigningKey* KeySet::find(std::string_view kid) const {
  if (kid.empty()) return keys_.size() == 1 ? &keys_.front() : nullptr;
  auto found =
      std::find_if(keys_.begin(), keys_.end(), [kid](const SigningKey& key) { return key.kid == kid; });
  return found == keys_.end() ? nullptr : &*found;
}

// Names match exactly, case included, so "rs256" gives none. Both the "alg" of a JWK and the one
// in a token's header are looked up here.
std::optional<Algorithm> algorithmNamed(std::string_view name) {
  for (const auto& [text, algorithm] : kAlgorithmNames) {
    if (text == name) return algorithm;
  }
  return std::nullopt;
}

Result<KeySet> readKeySet(std::string_view json) {
  Result<json::Document> document = json::Document::parse(json);
  if (!document) return std::move(document).error();
  simdjson::dom::array list;
  if (document->root()["keys"].get_array().get(list) != simdjson::SUCCESS) {
    return makeError("not a JWK Set: no \"keys\" array");
  }
  std::vector<SigningKey> keys;
  for (simdjson::dom::element entry : list) {
    simdjson::dom::object jwk;
    // An entry that is not an object is passed over like an unusable key; the result may thus be
    // an empty set, which IssuerKeys::fetch() rejects.
    if (entry.get_object().get(jwk) != simdjson::SUCCESS) continue;
    Result<SigningKey> key = signingKey(jwk);
    if (key) keys.push_back(std::move(*key));
  }
  return KeySet(std::move(keys));
}

}  // namespace oauth
