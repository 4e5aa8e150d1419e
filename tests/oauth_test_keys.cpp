/*
 * Makes key pairs with OpenSSL and turns them into what an issuer publishes and signs: the public
 * half as a JWK, and compact tokens. signToken() joins the encoded header and claims, has the key
 * sign that text and appends the encoded signature. The algorithm named in the header is not
 * compared with the one used to sign, so a test can make the two disagree.
 */
#include "tests/oauth_test_keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

#include "json/writer.h"
#include "mcp/base64.h"

namespace {

// A positive `width` pads the number with leading zeros. EC coordinates need it: a small one would
// fill 31 bytes or fewer, not the 32 a P-256 JWK must carry. RSA's numbers go in at their
// shortest.
std::string bigNumber(EVP_PKEY* key, const char* name, int width = 0) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error("no key parameter");
  std::string bytes(static_cast<std::size_t>(width > 0 ? width : BN_num_bytes(number)), '\0');
  BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  BN_free(number);
  return bytes;
}

std::string sign(EVP_PKEY* key, std::string_view signAs, std::string_view input) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_PKEY_CTX* keyContext = nullptr;
  // Ed25519 does its own hashing, and OpenSSL accepts no separate digest for it.
  const EVP_MD* digest = signAs == "EdDSA" ? nullptr : EVP_sha256();
  EVP_DigestSignInit(context, &keyContext, digest, nullptr, key);
  if (signAs == "PS256") {
    // Without this an RSA key signs with PKCS #1 v1.5 padding, which is RS256. `keyContext`
    // belongs to `context` and is freed with it.
    EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // Without a buffer this call only gives the largest possible size. A DER signature is often
  // shorter, hence the resize after the second call.
  EVP_DigestSign(context, nullptr, &size, data, input.size());
  std::string signature(size, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size, data, input.size());
  signature.resize(size);
  EVP_MD_CTX_free(context);
  if (signAs != "ES256") return signature;
  // DER to JWS's r||s.
  const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
  // Two halves of 32 bytes, each padded on the left because DER stores r and s at their shortest.
  // The numbers still belong to `parsed`, so it is freed after the copy.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(parsed);
  return raw;
}

}  // namespace

TestKey makeTestKey(TestKeyType type) {
  switch (type) {
    case TestKeyType::Rsa:
      return TestKey(EVP_RSA_gen(2048));
    case TestKeyType::P256:
      return TestKey(EVP_EC_gen("P-256"));
    case TestKeyType::Ed25519:
      return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  return nullptr;
}

std::string base64Url(std::string_view bytes) {
  // For 32 bytes this gives 44 characters ending in one '=', and 43 once that is dropped.
  std::string text = mcp::encodeBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string publicJwk(EVP_PKEY* key, std::string_view kid, std::string_view alg) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject();
  if (EVP_PKEY_is_a(key, "RSA")) {
    writer.key("kty").string("RSA");
    writer.key("n").string(base64Url(bigNumber(key, OSSL_PKEY_PARAM_RSA_N)));
    writer.key("e").string(base64Url(bigNumber(key, OSSL_PKEY_PARAM_RSA_E)));
  } else if (EVP_PKEY_is_a(key, "EC")) {
    writer.key("kty").string("EC").key("crv").string("P-256");
    writer.key("x").string(base64Url(bigNumber(key, OSSL_PKEY_PARAM_EC_PUB_X, 32)));
    writer.key("y").string(base64Url(bigNumber(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32)));
  } else {
    std::string raw(32, '\0');
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size);
    writer.key("kty").string("OKP").key("crv").string("Ed25519").key("x").string(base64Url(raw));
  }
  writer.key("kid").string(kid);
  if (!alg.empty()) writer.key("alg").string(alg);
  writer.key("use").string("sig").endObject();
  return out;
}

std::string tokenHeader(std::string_view alg, std::string_view kid) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject().key("alg").string(alg);
  if (!kid.empty()) writer.key("kid").string(kid);
  writer.key("typ").string("at+jwt").endObject();
  return out;
}

std::string signToken(EVP_PKEY* key, std::string_view signAs, std::string_view headerJson,
                      std::string_view claimsJson) {
  std::string input = base64Url(headerJson) + "." + base64Url(claimsJson);
  // An empty signature still leaves the second dot, so the token keeps three parts, the last one
  // empty.
  std::string signature = key == nullptr || signAs == "none" ? std::string() : sign(key, signAs, input);
  return input + "." + base64Url(signature);
}
