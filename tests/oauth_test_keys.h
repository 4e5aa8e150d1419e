// Keys and signed tokens made with OpenSSL, for the tests of the access token checks.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

struct FreeTestKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using TestKey = std::unique_ptr<EVP_PKEY, FreeTestKey>;

enum class TestKeyType { Rsa, P256, Ed25519 };

TestKey makeTestKey(TestKeyType type);

std::string base64Url(std::string_view bytes);

// The public JWK of `key`, {"kty":…,"kid":…,…}, with "alg" when `alg` is not empty.
std::string publicJwk(EVP_PKEY* key, std::string_view kid, std::string_view alg = {});

// header.payload.signature, the header {"alg":…,"kid":…} (no kid when empty) and the signature made
// by `key` as `signAs` says (RS256, PS256, ES256 as r||s, EdDSA; "none" or a null key: empty).
std::string signToken(EVP_PKEY* key, std::string_view signAs, std::string_view headerJson,
                      std::string_view claimsJson);
std::string tokenHeader(std::string_view alg, std::string_view kid);
