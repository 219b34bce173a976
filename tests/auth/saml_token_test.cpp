// The sign-in cookie's token and the two bounded caches around it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json/serialize.hpp>

#include "auth/saml/jwt.hpp"
#include "auth/saml/replay_cache.hpp"
#include "auth/saml/token_cache.hpp"

namespace tessivar::auth::saml {
namespace {

// Serves as both audience and issuer, so a test that wants one of them wrong changes just that
// argument.
constexpr std::string_view kRoot = "https://portal.example.org/";
// The time is handed to signing and verifying as an argument, so no result here depends on the
// real clock.
constexpr std::int64_t kNow = 1'800'000'000;

// Makes a fresh RSA key on each call. Only private_key is filled in, so signing and verifying have
// to manage with that field alone.
KeyPair newKey() {
  KeyPair k;
  k.private_key.reset(EVP_RSA_gen(2048));
  return k;
}

std::string publicPEM(const KeyPair& k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k.private_key.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The bytes still belong to the BIO, so they are copied before BIO_free releases them.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return pem;
}

// A token put together by hand: header and payload as given, signed by `sign` over both.
std::string handMade(std::string_view header, std::string_view payload,
                     const std::function<std::string(std::string_view)>& sign) {
  // The signature covers the encoded text, header, dot and payload, and not the raw JSON.
  std::string t = Base64URL(header) + "." + Base64URL(payload);
  return t + "." + Base64URL(sign(t));
}

// Signs in two steps: the first EVP_DigestSign has no buffer and only reports the room needed, the
// second writes the signature and sets n to its true length, to which the string is then cut.
std::string rs256(const KeyPair& k, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t n = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k.private_key.get());
  EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(n, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(n);
  return sig;
}

// The audience goes in without escaping, so it must hold no quote or backslash. The expiry is
// written as a bare number of seconds.
std::string claimsJSON(std::string_view aud, std::int64_t exp) {
  return R"({"sub":"alice","attr":{"eduPersonPrincipalName":["alice@example.org"]},"aud":")" + std::string(aud) +
         R"(","iss":")" + std::string(kRoot) + R"(","exp":)" + std::to_string(exp) + "}";
}

// The token is issued for 3600 seconds, so its expiry is 1800003600. It still verifies one second
// earlier and is refused at that very second: the bound is exclusive.
TEST(SamlToken, IssuedTokenVerifiesWithItsClaimsUntilItExpires) {
  const KeyPair key = newKey();
  boost::json::object claims;
  claims["sub"] = "alice";
  claims["attr"] = boost::json::object{{"email", boost::json::array{"a@example.org"}}};
  // The claims carry no audience, issuer or expiry. SignRS256 has to add them from its arguments,
  // or the checks below could not pass.
  const std::string token = SignRS256(claims, key, kRoot, kRoot, kNow, std::chrono::seconds(3600));

  auto ok = VerifyRS256(token, key, kRoot, kRoot, kNow + 3599);
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.value.claims.at("sub").as_string(), "alice");
  EXPECT_EQ(ok.value.claims.at("attr").at("email").at(0).as_string(), "a@example.org");
  EXPECT_EQ(ok.value.expires, kNow + 3600);
  EXPECT_TRUE(VerifyRS256(token, key, kRoot, kRoot, kNow + 3600).err) << "expired at exp";
  EXPECT_TRUE(VerifyRS256(token, key, "https://other.example.org/", kRoot, kNow).err) << "audience";
  EXPECT_TRUE(VerifyRS256(token, key, kRoot, "https://other.example.org/", kNow).err) << "issuer";
}

TEST(SamlToken, ForgedOrSpoiltTokensAreRefused) {
  const KeyPair key = newKey();
  const KeyPair other = newKey();
  const std::string pub = publicPEM(key);
  const std::string payload = claimsJSON(kRoot, kNow + 600);
  // Computes a MAC keyed with the PEM text of the public key. A verifier that let the token's
  // header choose the algorithm would compute the same MAC from the key it holds and accept it;
  // VerifyRS256 must insist on RS256.
  auto hs256 = [&](std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), pub.data(), static_cast<int>(pub.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &n);
    return std::string(reinterpret_cast<char*>(mac), n);
  };
  // Proves that handMade and rs256 build an acceptable token, so a refusal below comes from what
  // the case changes and not from the helpers.
  const std::string good = handMade(R"({"alg":"RS256","typ":"JWT"})", payload, [&](auto d) { return rs256(key, d); });
  ASSERT_FALSE(VerifyRS256(good, key, kRoot, kRoot, kNow).err) << "the hand-made token itself is sound";

  // The swapped payload keeps the good token's header and signature and replaces only the text
  // between the first and the last dot. Its claims would pass by themselves, so the signature
  // check alone must refuse it.
  struct Case {
    const char* what;
    std::string token;
  } cases[] = {
      {"HS256 with the public key as secret", handMade(R"({"alg":"HS256","typ":"JWT"})", payload, hs256)},
      {"alg none", handMade(R"({"alg":"none","typ":"JWT"})", payload, [](auto) { return std::string(); })},
      {"alg none, signature left off", Base64URL(R"({"alg":"none"})") + "." + Base64URL(payload) + "."},
      {"alg RS256 in another case", handMade(R"({"alg":"rs256"})", payload, [&](auto d) { return rs256(key, d); })},
      {"another key", handMade(R"({"alg":"RS256"})", payload, [&](auto d) { return rs256(other, d); })},
      {"expired", handMade(R"({"alg":"RS256"})", claimsJSON(kRoot, kNow - 1), [&](auto d) { return rs256(key, d); })},
      {"another audience", handMade(R"({"alg":"RS256"})", claimsJSON("https://x.example.org/", kNow + 600),
                                    [&](auto d) { return rs256(key, d); })},
      {"no expiry", handMade(R"({"alg":"RS256"})", R"({"aud":"https://portal.example.org/","iss":"https://portal.example.org/"})",
                             [&](auto d) { return rs256(key, d); })},
      {"payload swapped after signing",
       good.substr(0, good.find('.') + 1) + Base64URL(claimsJSON(kRoot, kNow + 999999)) + good.substr(good.rfind('.'))},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
      {"not base64url", good + "*"},
      {"empty", ""},
  };
  for (const Case& c : cases) EXPECT_TRUE(VerifyRS256(c.token, key, kRoot, kRoot, kNow).err) << c.what;
}

// The audience may be a list instead of a string. One matching entry is enough, wherever it
// stands: the accepted list names this service second.
TEST(SamlToken, AudienceListMustNameThisService) {
  const KeyPair key = newKey();
  auto sign = [&](auto d) { return rs256(key, d); };
  const std::string listed = handMade(R"({"alg":"RS256"})",
      R"({"aud":["https://x.example.org/","https://portal.example.org/"],"iss":"https://portal.example.org/","exp":)" +
          std::to_string(kNow + 60) + "}", sign);
  const std::string unlisted = handMade(R"({"alg":"RS256"})",
      R"({"aud":["https://x.example.org/"],"iss":"https://portal.example.org/","exp":)" + std::to_string(kNow + 60) + "}", sign);
  EXPECT_FALSE(VerifyRS256(listed, key, kRoot, kRoot, kNow).err);
  EXPECT_TRUE(VerifyRS256(unlisted, key, kRoot, kRoot, kNow).err);
}

TEST(SamlBase64, RoundTripsAndRefusesNonCanonicalText) {
  // Lengths from 0 to 4 cover each remainder on division by three, which decides how the last
  // group is written and padded.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\x00z"}) {
    std::string back;
    ASSERT_TRUE(DecodeBase64URL(Base64URL(s), back));
    EXPECT_EQ(back, s);
    ASSERT_TRUE(DecodeBase64(Base64(s), back));
    EXPECT_EQ(back, s);
  }
  std::string out;
  // Two characters carry 12 bits, one byte and four spare bits. "YQ" is the proper form of "a";
  // "YR" has the same first eight bits but leaves 0001 over. Taking it would give one value two
  // spellings.
  EXPECT_FALSE(DecodeBase64URL("YR", out)) << "stray low bits";
  // A single character carries six bits, too few for a byte.
  EXPECT_FALSE(DecodeBase64URL("Y", out));
  EXPECT_FALSE(DecodeBase64URL("YQ==", out)) << "no padding in base64url";
  // Plain base64 may be broken over lines, so the newline inside "YWJj" is skipped.
  EXPECT_TRUE(DecodeBase64("YW\nJj", out));
  EXPECT_EQ(out, "abc");
}

// Use takes the ID, the time it lapses and the current time. With room for two, r1 and r2 fill the
// cache at 50 and r3 is turned away. At 100 r1 no longer counts, the bound being exclusive, and r3
// takes its place.
TEST(SamlReplayCache, AcceptsOnceKeepsUntilLapsedAndStaysBounded) {
  ReplayCache cache(2);
  EXPECT_EQ(cache.Use("r1", 100, 0), ReplayCache::Outcome::Accepted);
  EXPECT_EQ(cache.Use("r1", 100, 50), ReplayCache::Outcome::Replayed);
  EXPECT_EQ(cache.Use("r2", 200, 50), ReplayCache::Outcome::Accepted);
  EXPECT_EQ(cache.Use("r3", 200, 50), ReplayCache::Outcome::Full) << "full of live entries: refused, not forgotten";
  // Turning r3 away must not have pushed r2 out, or r2 could be used a second time.
  EXPECT_EQ(cache.Use("r2", 200, 60), ReplayCache::Outcome::Replayed);
  EXPECT_EQ(cache.Use("r3", 200, 100), ReplayCache::Outcome::Accepted) << "r1 lapsed at 100 and made room";
  EXPECT_EQ(cache.Size(), 2u);
}

// Put takes the token, its user with the expiry, and the current time. Unlike the replay cache,
// this one never refuses an entry when full: it drops lapsed ones first and, if none has lapsed,
// all the others.
TEST(SamlTokenCache, EntriesLapseWithTheirTokenAndTheCacheStaysBounded) {
  TokenCache cache(2);
  cache.Put("t1", {"alice", 100}, 0);
  EXPECT_EQ(cache.Find("t1", 99).value_or(""), "alice");
  EXPECT_FALSE(cache.Find("t1", 100)) << "lapsed with the token";
  cache.Put("t2", {"bob", 500}, 0);
  cache.Put("t3", {"carol", 500}, 200);  // full: t1 has lapsed and goes
  EXPECT_EQ(cache.Find("t2", 200).value_or(""), "bob");
  EXPECT_EQ(cache.Find("t3", 200).value_or(""), "carol");
  cache.Put("t4", {"dave", 500}, 200);  // full of live entries: starts afresh
  EXPECT_EQ(cache.Find("t4", 200).value_or(""), "dave");
  // t2 was good until 500, so its absence at 200 shows that live entries went as well.
  EXPECT_FALSE(cache.Find("t2", 200));
  // Forget removes an entry ahead of its expiry, here 500.
  cache.Forget("t4");
  EXPECT_FALSE(cache.Find("t4", 200));
}

}  // namespace
}  // namespace tessivar::auth::saml
