/*
 * Checks how access tokens are read, verified and judged, using keys made at run time and a fixed
 * clock. A table of token builders drives the main test: the issuer's key set is read, a token is
 * built and parsed, then its signature and its claims are checked separately, each against its own
 * expected fault. Smaller tests cover what parsing must refuse, which keys a key set leaves out,
 * and the strict base64url decoding that token parts and key members rely on. All token tests
 * share one lazily built set of keys.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "oauth/access_token.h"
#include "oauth/base64url.h"
#include "oauth/signing_keys.h"
#include "tests/oauth_test_keys.h"

namespace {

using oauth::TokenFault;

constexpr char kIssuer[] = "https://issuer.test/tenant";
constexpr char kResource[] = "https://mcp.test/mcp";
constexpr char kScope[] = "corvane:read";
// Seconds since the epoch, passed to checkClaims as the current time. Token times are set relative
// to it, so no result depends on when the tests run.
constexpr long kNow = 1'800'000'000;

// The issuer's keys: one of each type, and an RSA key its JWK narrows to PS256.
struct IssuerFixture {
  TestKey rsa = makeTestKey(TestKeyType::Rsa);
  TestKey p256 = makeTestKey(TestKeyType::P256);
  TestKey ed25519 = makeTestKey(TestKeyType::Ed25519);
  TestKey pssOnly = makeTestKey(TestKeyType::Rsa);
  TestKey stranger = makeTestKey(TestKeyType::P256);  // not the issuer's
  // Must stay below the keys: members are initialised in the order they are declared, and this
  // text is made from the keys above. The stranger's key is left out on purpose, so that tokens
  // signed with it have no match in the set.
  std::string jwks = "{\"keys\":[" + publicJwk(rsa.get(), "rsa-1") + "," + publicJwk(p256.get(), "ec-1") +
                     "," + publicJwk(ed25519.get(), "ed-1") + "," +
                     publicJwk(pssOnly.get(), "pss-1", "PS256") + "]}";
};

IssuerFixture& issuer() {
  static IssuerFixture fixture;  // key generation takes a while: made once
  return fixture;
}

// The claims of a valid token, with `changed` members (raw JSON values) put in or replaced, and
// those whose value is empty left out.
std::string claims(std::map<std::string, std::string> changed = {}) {
  // The map writes members in name order: aud, exp, iss, scope. A changed name replaces its entry,
  // so no claim can appear twice.
  std::map<std::string, std::string> members = {
      {"iss", std::string("\"") + kIssuer + "\""},
      {"aud", std::string("\"") + kResource + "\""},
      {"exp", std::to_string(kNow + 300)},
      {"scope", std::string("\"openid ") + kScope + "\""},
  };
  for (auto& [name, value] : changed) members[name] = value;
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (value.empty()) continue;
    // A size above 1 means a member already follows the brace. Testing the output and not the loop
    // position keeps commas right when the first member is left out.
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + value;
  }
  return out + "}";
}

std::string claimsWithout(const std::string& name) { return claims({{name, ""}}); }

struct TokenCase {
  std::string name;
  // Takes the fixture as a parameter, so building the table makes no keys. They are made when the
  // first test calls issuer().
  std::function<std::string(IssuerFixture&)> token;
  TokenFault signature;  // what checkSignature says
  TokenFault claims;     // what checkClaims says, when the signature holds
};

// Writes alg and kid into the header as given, without checking that they suit the key. Many cases
// rest on this: a P-256 signature under the kid rsa-1, or the stranger's key under ec-1.
std::string signedBy(EVP_PKEY* key, std::string_view alg, std::string_view kid, const std::string& body) {
  return signToken(key, alg, tokenHeader(alg, kid), body);
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores. Cases meant to fail on the signature carry valid claims, so their second verdict is
// None.
const TokenCase kTokenCases[] = {
    {"rs256", [](IssuerFixture& k) { return signedBy(k.rsa.get(), "RS256", "rsa-1", claims()); },
     TokenFault::None, TokenFault::None},
    {"ps256_with_an_rsa_key",
     [](IssuerFixture& k) { return signedBy(k.rsa.get(), "PS256", "rsa-1", claims()); }, TokenFault::None,
     TokenFault::None},
    {"es256", [](IssuerFixture& k) { return signedBy(k.p256.get(), "ES256", "ec-1", claims()); },
     TokenFault::None, TokenFault::None},
    {"eddsa", [](IssuerFixture& k) { return signedBy(k.ed25519.get(), "EdDSA", "ed-1", claims()); },
     TokenFault::None, TokenFault::None},
    {"alg_none", [](IssuerFixture&) { return signedBy(nullptr, "none", "rsa-1", claims()); },
     TokenFault::WrongAlgorithm, TokenFault::None},
    {"alg_none_without_kid", [](IssuerFixture&) { return signedBy(nullptr, "none", "", claims()); },
     TokenFault::WrongAlgorithm, TokenFault::None},
    // The old confusion: HMAC keyed with the public key's bytes.
    {"hs256_on_an_rsa_key",
     [](IssuerFixture& k) {
       // Put together by hand: the third part is the encoded text of the public JWK. The verdict
       // has to come from the algorithm not suiting the key, before the signature itself matters.
       std::string input = base64Url(tokenHeader("HS256", "rsa-1")) + "." + base64Url(claims());
       return input + "." + base64Url(publicJwk(k.rsa.get(), "rsa-1"));
     },
     TokenFault::WrongAlgorithm, TokenFault::None},
    {"es256_header_on_an_rsa_key",
     [](IssuerFixture& k) { return signedBy(k.p256.get(), "ES256", "rsa-1", claims()); },
     TokenFault::WrongAlgorithm, TokenFault::None},
    {"rs256_on_a_key_named_ps256",
     [](IssuerFixture& k) { return signedBy(k.pssOnly.get(), "RS256", "pss-1", claims()); },
     TokenFault::WrongAlgorithm, TokenFault::None},
    {"ps256_on_a_key_named_ps256",
     [](IssuerFixture& k) { return signedBy(k.pssOnly.get(), "PS256", "pss-1", claims()); }, TokenFault::None,
     TokenFault::None},
    {"rs256_signature_under_a_ps256_header",
     [](IssuerFixture& k) {
       // Both tokens are valid and come from the same RSA key. Joining the first two parts of one
       // to the last part of the other leaves the header's algorithm acceptable for the key, so
       // only the signature check can refuse it.
       std::string rs = signedBy(k.rsa.get(), "RS256", "rsa-1", claims());
       std::string ps = signedBy(k.rsa.get(), "PS256", "rsa-1", claims());
       return ps.substr(0, ps.rfind('.')) + rs.substr(rs.rfind('.'));
     },
     TokenFault::BadSignature, TokenFault::None},
    {"another_key_under_the_issuers_kid",
     [](IssuerFixture& k) { return signedBy(k.stranger.get(), "ES256", "ec-1", claims()); },
     TokenFault::BadSignature, TokenFault::None},
    {"unknown_kid", [](IssuerFixture& k) { return signedBy(k.stranger.get(), "ES256", "ec-2", claims()); },
     TokenFault::UnknownKey, TokenFault::None},
    {"no_kid_among_several_keys",
     [](IssuerFixture& k) { return signedBy(k.rsa.get(), "RS256", "", claims()); }, TokenFault::UnknownKey,
     TokenFault::None},
    {"payload_changed_after_signing",
     [](IssuerFixture& k) {
       // Swaps the middle part and keeps header and signature. The new claims are still valid, so
       // the signature check alone stands between this payload and acceptance.
       std::string token = signedBy(k.rsa.get(), "RS256", "rsa-1", claims());
       std::size_t first = token.find('.'), second = token.rfind('.');
       return token.substr(0, first + 1) + base64Url(claims({{"admin", "true"}})) + token.substr(second);
     },
     TokenFault::BadSignature, TokenFault::None},
    {"es256_signature_in_der_form",
     [](IssuerFixture& k) {
       // r||s taken for DER bytes: 64 bytes that are no DER signature, or DER that is not 64 bytes.
       std::string token = signedBy(k.p256.get(), "ES256", "ec-1", claims());
       // A 64-byte signature takes 86 base64url characters. Four more make 90, which still decode
       // cleanly, to 67 bytes, so the token can be read and fails only in checkSignature.
       return token + "AAAA";
     },
     TokenFault::BadSignature, TokenFault::None},
    {"wrong_issuer",
     [](IssuerFixture& k) {
       return signedBy(k.rsa.get(), "RS256", "rsa-1", claims({{"iss", "\"https://issuer.test/other\""}}));
     },
     TokenFault::None, TokenFault::WrongIssuer},
    {"issuer_with_a_trailing_slash",
     [](IssuerFixture& k) {
       // The issuer is compared exactly, with no tidying of a trailing slash.
       return signedBy(k.rsa.get(), "RS256", "rsa-1", claims({{"iss", "\"https://issuer.test/tenant/\""}}));
     },
     TokenFault::None, TokenFault::WrongIssuer},
    {"audience_of_another_resource",
     [](IssuerFixture& k) {
       return signedBy(k.rsa.get(), "RS256", "rsa-1", claims({{"aud", "\"https://other.test/mcp\""}}));
     },
     TokenFault::None, TokenFault::WrongAudience},
    {"audience_array_holding_the_resource",
     [](IssuerFixture& k) {
       // It is enough that one entry of the array equals the resource; the others may name
       // anything.
       return signedBy(k.rsa.get(), "RS256", "rsa-1",
                       claims({{"aud", "[\"https://other.test\",\"https://mcp.test/mcp\"]"}}));
     },
     TokenFault::None, TokenFault::None},
    {"audience_array_without_the_resource",
     [](IssuerFixture& k) {
       // Near misses on both sides: the resource without its path, and the resource with a slash
       // added. Prefix matching in either direction would let one of them through.
       return signedBy(k.rsa.get(), "RS256", "rsa-1",
                       claims({{"aud", "[\"https://mcp.test\",\"https://mcp.test/mcp/\"]"}}));
     },
     TokenFault::None, TokenFault::WrongAudience},
    {"no_audience",
     [](IssuerFixture& k) { return signedBy(k.rsa.get(), "RS256", "rsa-1", claimsWithout("aud")); },
     TokenFault::None, TokenFault::WrongAudience},
    {"no_expiry",
     [](IssuerFixture& k) { return signedBy(k.rsa.get(), "RS256", "rsa-1", claimsWithout("exp")); },
     TokenFault::None, TokenFault::NoExpiry},
    {"expiry_as_text",
     [](IssuerFixture& k) {
       // The same moment as the default exp, kNow + 300, but as a string. It counts as no expiry
       // at all and is not converted.
       return signedBy(k.rsa.get(), "RS256", "rsa-1", claims({{"exp", "\"1800000300\""}}));
     },
     TokenFault::None, TokenFault::NoExpiry},
    {"expired_past_the_leeway",
     [](IssuerFixture& k) {
       // This case and the next enclose the leeway: an expiry 61 seconds ago is refused, one 59
       // seconds ago still passes. Exactly 60 is not tried.
       return signedBy(k.rsa.get(), "RS256", "rsa-1", claims({{"exp", std::to_string(kNow - 61)}}));
     },
     TokenFault::None, TokenFault::Expired},
    {"expired_within_the_leeway",
     [](IssuerFixture& k) {
       return signedBy(k.rsa.get(), "RS256", "rsa-1", claims({{"exp", std::to_string(kNow - 59)}}));
     },
     TokenFault::None, TokenFault::None},
    {"not_before_past_the_leeway",
     [](IssuerFixture& k) {
       // The same bounds on the other side: a token that starts 61 seconds from now is too early,
       // one that starts in 59 seconds is accepted.
       return signedBy(k.rsa.get(), "RS256", "rsa-1", claims({{"nbf", std::to_string(kNow + 61)}}));
     },
     TokenFault::None, TokenFault::NotYetValid},
    {"not_before_within_the_leeway",
     [](IssuerFixture& k) {
       return signedBy(k.rsa.get(), "RS256", "rsa-1", claims({{"nbf", std::to_string(kNow + 59)}}));
     },
     TokenFault::None, TokenFault::None},
    {"no_scope",
     [](IssuerFixture& k) { return signedBy(k.rsa.get(), "RS256", "rsa-1", claimsWithout("scope")); },
     TokenFault::None, TokenFault::MissingScope},
    {"scope_that_only_starts_like_it",
     [](IssuerFixture& k) {
       // Scopes are compared as whole words. One word here begins with corvane:read and the other
       // is the beginning of it, so neither a prefix nor a substring search would do.
       return signedBy(k.rsa.get(), "RS256", "rsa-1", claims({{"scope", "\"corvane:readwrite corvane\""}}));
     },
     TokenFault::None, TokenFault::MissingScope},
    {"scp_as_an_array",
     [](IssuerFixture& k) {
       // With scope removed, scp is read in its place. Here it is an array with one scope to an
       // entry; the next case gives it as a string of scopes separated by spaces.
       return signedBy(k.rsa.get(), "RS256", "rsa-1",
                       claims({{"scope", ""}, {"scp", "[\"a\",\"corvane:read\"]"}}));
     },
     TokenFault::None, TokenFault::None},
    {"scp_as_a_string",
     [](IssuerFixture& k) {
       return signedBy(k.rsa.get(), "RS256", "rsa-1", claims({{"scope", ""}, {"scp", "\"a corvane:read\""}}));
     },
     TokenFault::None, TokenFault::None},
};

class AccessTokenChecks : public ::testing::TestWithParam<TokenCase> {};

// Reading has to succeed in every case, since both checks work on the parsed token; tokens that
// cannot be read have a test of their own below.
TEST_P(AccessTokenChecks, SignatureThenClaims) {
  Result<oauth::KeySet> keys = oauth::readKeySet(issuer().jwks);
  ASSERT_TRUE(keys) << keys.error().text;
  // Guards the cases themselves: a key dropped while reading the set would otherwise show up as
  // UnknownKey in some unrelated case.
  ASSERT_EQ(keys->keys().size(), 4u);
  const std::string token = GetParam().token(issuer());
  Result<oauth::SignedToken> read = oauth::readSignedToken(token);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(oauth::checkSignature(*read, *keys), GetParam().signature);
  const oauth::TokenRules rules{kIssuer, kResource, kScope};
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  // Runs even when the signature was refused, so both verdicts are tested independently. Code that
  // accepts tokens needs both to be None.
  EXPECT_EQ(oauth::checkClaims(*read, rules, now).fault, GetParam().claims);
}

// The tests are named like Cases/AccessTokenChecks.SignatureThenClaims/rs256. The prefix keeps
// them apart from the plain tests below that use the same suite name.
INSTANTIATE_TEST_SUITE_P(Cases, AccessTokenChecks, ::testing::ValuesIn(kTokenCases),
                         [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

TEST(AccessTokenChecks, WithoutAScopeRuleAnyScopeWillDo) {
  // The token text is a temporary that is gone after this statement, while the parsed token is
  // used further down, so it must not refer back into that text.
  Result<oauth::SignedToken> read =
      oauth::readSignedToken(signedBy(issuer().rsa.get(), "RS256", "rsa-1", claimsWithout("scope")));
  ASSERT_TRUE(read);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  // The same kind of token gives MissingScope in the no_scope case, where the rules hold kScope;
  // only the rule differs here.
  EXPECT_EQ(oauth::checkClaims(*read, {kIssuer, kResource, ""}, now).fault, TokenFault::None);
}

TEST(AccessTokenChecks, ATokenThatIsNoSignedJwtIsMalformed) {
  const std::string good = signedBy(issuer().rsa.get(), "RS256", "rsa-1", claims());
  const std::string header = good.substr(0, good.find('.'));
  // Keeps its leading dot, so header + rest is the good token again, and each case below spoils
  // one thing in it.
  const std::string rest = good.substr(good.find('.'));
  const std::string cases[] = {
      "",
      "not-a-token",
      good.substr(0, good.rfind('.')),  // two parts
      good + ".extra",                  // four parts
      header + "=" + rest,              // padding
      "eyJhbGciOiJSUzI1NiJ9+" + rest,   // standard alphabet
      base64Url("[\"RS256\"]") + rest,  // header not an object
      base64Url("{\"alg\":\"RS256\",\"crit\":[\"exp\"],\"exp\":1}") +
          rest,  // an extension it must understand
      header + "." + base64Url("not json") + good.substr(good.rfind('.')),
  };
  for (const std::string& token : cases) {
    EXPECT_FALSE(oauth::readSignedToken(token)) << token;
  }
}

TEST(SigningKeys, KeysThisServerCannotVerifyWithAreLeftOut) {
  const std::string usable = publicJwk(issuer().p256.get(), "ec-1");
  const std::string rsa = publicJwk(issuer().rsa.get(), "rsa-x");
  // Inserts the member right after the opening brace, giving {"use":"enc", and then the rest of
  // the key.
  auto withMember = [](std::string jwk, std::string_view member) {
    return jwk.insert(1, std::string(member) + ",");
  };
  // One usable key among six entries to be skipped: a key for encryption, a symmetric key, an RSA
  // key claiming an EC algorithm, an unsupported curve, a modulus that does not decode, and a bare
  // number. None of them may make the whole set fail.
  const std::string jwks = "{\"keys\":[" + usable + "," + withMember(rsa, "\"use\":\"enc\"") + "," +
                           R"({"kty":"oct","kid":"hmac","k":"c2VjcmV0"})" + "," +
                           withMember(rsa, "\"alg\":\"ES256\"") + "," +
                           R"({"kty":"EC","crv":"P-384","kid":"p384"})" + "," +
                           R"({"kty":"RSA","kid":"broken","n":"+++","e":"AQAB"})" + ",42]}";
  Result<oauth::KeySet> keys = oauth::readKeySet(jwks);
  ASSERT_TRUE(keys) << keys.error().text;
  ASSERT_EQ(keys->keys().size(), 1u);
  EXPECT_EQ(keys->keys().front().kid, "ec-1");
  // One key and a token without a kid: that key.
  EXPECT_NE(keys->find(""), nullptr);

  // Unlike a bad entry, a bad outer shape is an error: not an object, no keys member, keys that
  // are no array, or no JSON at all.
  for (const char* notASet : {"[]", "{}", "{\"keys\":{}}", "not json"}) {
    EXPECT_FALSE(oauth::readKeySet(notASet)) << notASet;
  }
}

// JWS parts and JWK members: one spelling per value, nothing but the URL-safe alphabet.
TEST(Base64Url, DecodesTheCanonicalSpellingOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  // Leftover bits must be zero. "Zg" holds 12 bits, 01100110 for f and then 0000; "Zh" ends in
  // 0001 and is refused. "Zm8" leaves 00 after two bytes, "Zm9" leaves 01. "Zm9vY" has a single
  // character over, and its 6 bits cannot make a byte.
  const Case cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_8", "\xfb\xff"},
      {"Zh", std::nullopt},   // bits past the last byte set
      {"Zm9", std::nullopt},  // likewise, in a two-byte tail
      {"-_9", std::nullopt},
      {"Zg==", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v+/", std::nullopt},
      {"Zm9vY", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> decoded = oauth::decodeBase64Url(c.text);
    // Tests whether a value is expected, not whether it is empty: the first case must succeed with
    // no bytes, which is different from being refused.
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(decoded) << c.text;
    }
  }
}

}  // namespace
