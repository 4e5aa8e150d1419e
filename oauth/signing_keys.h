// The issuer's public signing keys, read from its JWK Set (RFC 7517), and the JWS algorithms each
// key verifies (RFC 7518): the key decides the algorithm, never the token alone.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace oauth {

enum class Algorithm { RS256, PS256, ES256, EdDSA };

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyHandle = std::unique_ptr<EVP_PKEY, FreeKey>;

struct SigningKey {
  std::string kid;  // empty when the set gave none
  // Its "alg" when the set names one; else every supported algorithm of its kind (RSA: RS256 and
  // PS256; EC P-256: ES256; OKP Ed25519: EdDSA).
  std::vector<Algorithm> algorithms;
  KeyHandle key;

  bool verifies(Algorithm algorithm) const;
};

// Thread contract: immutable once read; verified with from any number of threads at once (OpenSSL
// keys that are not changed may be shared).
class KeySet {
 public:
  explicit KeySet(std::vector<SigningKey> keys) : keys_(std::move(keys)) {}
  // The key named `kid`; with no kid, the only key (nullptr when there are several).
  const SigningKey* find(std::string_view kid) const;
  const std::vector<SigningKey>& keys() const { return keys_; }

 private:
  std::vector<SigningKey> keys_;
};

// The JWS algorithm named `name` ("RS256"); none for "none", HMAC and any other.
std::optional<Algorithm> algorithmNamed(std::string_view name);

// Reads a JWK Set document. Keys this server cannot verify with ("use" other than "sig", an
// unsupported type, curve or "alg", unreadable members) are left out; a document that is not a JWK
// Set fails.
Result<KeySet> readKeySet(std::string_view json);

}  // namespace oauth
