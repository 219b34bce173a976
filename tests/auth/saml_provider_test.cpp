// The SAML authentication without a network: what the browser is told at each step, for a portal
// at an https root with a port. The round trips with real identity providers are in
// tests/integration/saml.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/url/decode_view.hpp>

#include "auth/saml/jwt.hpp"
#include "auth/saml/saml.hpp"
#include "testing/fake_head.hpp"
#include "testing/log_capture.hpp"

namespace tessivar::auth::saml {
namespace {

using testing::FakeHead;
using testing::FieldOf;

// Ends in a slash, so the expected endpoints are this text with saml/... appended. The test tokens
// are signed with it too.
constexpr std::string_view kRoot = "https://portal.example.org:8443/";
// The provider's clock is frozen here, and the tokens and sealed values are dated from it, so
// their expiry does not depend on when the tests run. The certificates are dated by the system
// clock instead.
constexpr std::int64_t kNow = 1'800'000'000;

// Runs a PEM writer against a memory BIO and returns the text. The data pointer belongs to the
// BIO, so the string is copied out before the BIO is freed.
std::string pem(const std::function<void(BIO*)>& write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// Makes a throwaway RSA key and a certificate for it, valid for one day from now. The certificate
// comes first in the pair and the private key second, the order in which KeyPairFromPEM receives
// them.
std::pair<std::string, std::string> selfSigned() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs its own certificate. Both names must be
  // set before X509_sign, because the signature covers them.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  // Both texts are written while the objects still exist. No cipher is given, so the private key
  // comes out unencrypted and loads without a passphrase.
  auto out = std::make_pair(pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
                            pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); }));
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Builds the metadata of an identity provider around a certificate. The binding is given by its
// last part, such as HTTP-POST, and slo = false leaves the logout endpoint out. The sign-on
// address has a query of its own holding a quote and an angle bracket, so the tests notice when it
// is put into a page unescaped or when its query is lost.
std::string idpMetadata(const std::string& cert_pem, std::string_view sso_binding, bool slo = true) {
  std::string body;
  // Keeps only the base64 between the BEGIN and END lines, without line breaks, as the certificate
  // element expects.
  for (std::size_t i = cert_pem.find('\n') + 1; i < cert_pem.find("-----END"); ++i) {
    if (cert_pem[i] != '\n') body += cert_pem[i];
  }
  return R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="https://idp.example.org/metadata">
<md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
<md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>)" + body +
         R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
)" + std::string(slo ? R"(<md:SingleLogoutService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp.example.org/slo"/>)" : "") + R"(
<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:)" + std::string(sso_binding) +
         R"(" Location="https://idp.example.org/sso?x=&quot;&gt;"/>
</md:IDPSSODescriptor></md:EntityDescriptor>)";
}

// Checks a request's HTTP-Redirect signature as an identity provider does, with OpenSSL alone: RSA
// with SHA-256 over "SAMLRequest=…&RelayState=…&SigAlg=…" exactly as sent, with the public key of
// `cert_pem`. The endpoint's own query parameters come before the message and are not signed.
bool RedirectSignatureHolds(const std::string& url, const std::string& cert_pem) {
  const std::size_t start = url.find("SAMLRequest=");
  const std::size_t sig = url.find("&Signature=");
  // The character before SAMLRequest must be a separator; otherwise the match could be the tail of
  // another parameter's name.
  if (start == std::string::npos || sig == std::string::npos || start < 1 || (url[start - 1] != '?' && url[start - 1] != '&')) {
    return false;
  }
  // Taken from the URL still percent-encoded. The signature covers the encoded text, so decoding
  // and encoding it again could change the bytes and fail the check.
  const std::string signed_part = url.substr(start, sig - start);
  if (signed_part.find("&SigAlg=") == std::string::npos) return false;
  // "&Signature=" is 11 characters long, and everything after it is taken as the value, so the
  // signature has to be the last parameter.
  const std::string escaped = url.substr(sig + 11);
  std::string b64;
  for (const auto c : boost::urls::decode_view(escaped)) b64 += c;
  // Base64 decodes to three quarters of its length, so a buffer as long as the encoded text is
  // large enough.
  std::string signature(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(signature.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n <= 0) return false;
  // A 2048-bit RSA signature has 256 bytes, which encode to 344 characters ending in two equals
  // signs. The decoder reports 258 bytes, and taking off the 2 gives 256 again.
  n -= static_cast<int>(b64.size() - b64.find_last_not_of('=') - 1);  // the padding decodes to zeros
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  EVP_PKEY* key = X509_get_pubkey(cert);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Both calls return 1 on success and may return 0 or a negative value otherwise, so they are
  // compared with 1 and not used as booleans.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), static_cast<std::size_t>(n),
                                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok;
}

// Shares two key pairs among the tests: sp_ is the portal's own, and idp_ supplies the certificate
// in the identity provider's metadata. They are made once for the suite because generating RSA
// keys is slow. Each test builds its own provider, so revoked tokens and cookie settings do not
// carry over from one test to the next.
class SamlProvider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sp_ = new auto(selfSigned());
    idp_ = new auto(selfSigned());
  }
  static void TearDownTestSuite() {
    delete sp_;
    delete idp_;
  }

  // Creates a provider with the frozen clock and login.example.org as its logout host. It also
  // loads key_, which token() signs with, so a test has to call this first.
  std::unique_ptr<SAML> build(std::string_view sso_binding = "HTTP-Redirect", bool slo = true) {
    key_ = KeyPairFromPEM(sp_->first, sp_->second).value;
    auto built = SAML::Build(std::string(kRoot), key_, idpMetadata(idp_->first, sso_binding, slo), "login.example.org",
                             [] { return kNow; });
    // ASSERT_ macros need a function that returns void, so a failed build is only recorded here
    // and the test goes on with whatever value came back.
    EXPECT_FALSE(built.err) << built.err.text();
    return std::move(built.value);
  }

  // Signs a sign-in token with the portal's own key, valid for an hour from the frozen time. The
  // attributes map each name to an array of values. key_ is dereferenced here, so build() must
  // have run.
  std::string token(const boost::json::object& attrs) {
    boost::json::object claims;
    claims["use"] = "sign-in";
    claims["sub"] = "nameid-1";
    claims["attr"] = attrs;
    claims["SessionIndex"] = boost::json::array{"s1"};
    return SignRS256(claims, *key_, kRoot, kRoot, kNow, std::chrono::seconds(3600));
  }

  static inline std::pair<std::string, std::string>* sp_ = nullptr;
  static inline std::pair<std::string, std::string>* idp_ = nullptr;
  std::shared_ptr<const KeyPair> key_;
};

TEST_F(SamlProvider, EndpointsLiveUnderTheRootAndMetadataIsServed) {
  auto saml = build();
  const Endpoints& e = saml->Provider().Addresses();
  EXPECT_EQ(e.entity_id, "https://portal.example.org:8443/saml/metadata");
  EXPECT_EQ(e.acs, "https://portal.example.org:8443/saml/acs");
  EXPECT_EQ(e.slo, "https://portal.example.org:8443/saml/slo");

  http::Request get{"GET", "/saml/metadata", {}, "", false};
  http::Response m = saml->ServeHTTP(get);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(FieldOf(m, "Content-Type"), "application/samlmetadata+xml");
  EXPECT_NE(m.body.find("entityID=\"https://portal.example.org:8443/saml/metadata\""), std::string::npos);
  EXPECT_NE(m.body.find("\n  <md:SPSSODescriptor"), std::string::npos) << "indented by two spaces";

  EXPECT_EQ(saml->ServeHTTP({"GET", "/saml/other", {}, "", false}).status, 404);
  EXPECT_EQ(saml->ServeHTTP({"GET", "/saml/acs", {}, "", false}).status, 403) << "the consumer takes POST only";
  // This is a POST but brings no cookie, so it is refused as well.
  EXPECT_EQ(saml->ServeHTTP({"POST", "/saml/acs", {}, "SAMLResponse=bm90IHhtbA%3D%3D", false}).status, 403);
}

TEST_F(SamlProvider, WithoutAValidTokenTheBrowserIsSentToSignInWithASignedRequest) {
  auto saml = build();
  // An empty Cookie header, a malformed token and an empty one must all lead to the same redirect.
  for (const char* cookie : {"", "token=not.a.token", "token="}) {
    Context ctx;
    auto r = saml->Authenticate(FakeHead("GET", "/environments/7?k=status", {{"Cookie", cookie}}), ctx);
    ASSERT_TRUE(r) << cookie;
    EXPECT_FALSE(ctx.user);
    EXPECT_EQ(r->status, 302);
    const std::string location = FieldOf(*r, "Location");
    // The comparison stops at the question mark because the endpoint's own x parameter follows it,
    // ahead of the SAML message.
    EXPECT_EQ(location.rfind("https://idp.example.org/sso?", 0), 0u) << location;
    EXPECT_NE(location.find("SigAlg=http%3A%2F%2Fwww.w3.org%2F2001%2F04%2Fxmldsig-more%23rsa-sha256"), std::string::npos);
    EXPECT_NE(location.find("&Signature="), std::string::npos);
    // Checked against the portal's certificate, since the portal signs its requests with its own
    // key.
    EXPECT_TRUE(RedirectSignatureHolds(location, sp_->first)) << location;
    const std::string set = FieldOf(*r, "Set-Cookie");
    EXPECT_EQ(set.rfind("saml_", 0), 0u);
    // The identity provider's answer comes back as a cross-site POST, which carries a cookie only
    // with SameSite=None, and browsers accept that only together with Secure. The path confines
    // the cookie to the assertion consumer.
    EXPECT_NE(set.find("; Path=/saml/acs; Max-Age=90; HttpOnly; Secure; SameSite=None"), std::string::npos) << set;
  }
}

TEST_F(SamlProvider, AnIdentityProviderWithoutRedirectGetsAnEscapedAutoSubmittingForm) {
  // With HTTP-POST as the only sign-on binding in the metadata, the request cannot travel in a
  // redirect and comes back as a page instead.
  auto saml = build("HTTP-POST");
  Context ctx;
  auto r = saml->Authenticate(FakeHead("GET", "/", {}), ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Parsing the metadata turns its entities into a plain quote and angle bracket. They must be
  // escaped again here, or the quote would end the action attribute early.
  EXPECT_NE(r->body.find("action=\"https://idp.example.org/sso?x=&#34;&gt;\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("name=\"SAMLRequest\""), std::string::npos);
  // Its one script runs under the page's policy because the policy names the script's hash.
  const std::size_t open = r->body.find("<script>"), close = r->body.find("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // "<script>" is 8 characters long. A browser hashes the exact text between the tags, white space
  // included, so nothing may be trimmed.
  const std::string script = r->body.substr(open + 8, close - open - 8);
  unsigned char digest[32];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr), 1);
  // 32 digest bytes encode to 44 characters and a closing zero, which fits in 64.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  const std::string policy = FieldOf(*r, "Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'"), std::string::npos)
      << policy;
  // A script hash in the policy does not cover inline event handlers, so a form submitted through
  // onload would be blocked by the browser.
  EXPECT_EQ(r->body.find("onload"), std::string::npos);
}

TEST_F(SamlProvider, TheUserIsThePrincipalNameElseTheEmail) {
  auto saml = build();
  // The principal name wins over the email, and the first of several values is taken. With only a
  // uid the token is still accepted, but the user name is empty.
  struct Case {
    boost::json::object attrs;
    const char* user;
  } cases[] = {
      {{{"eduPersonPrincipalName", boost::json::array{"p@example.org"}}, {"email", boost::json::array{"e@example.org"}}},
       "p@example.org"},
      {{{"email", boost::json::array{"e@example.org", "second@example.org"}}}, "e@example.org"},
      {{{"uid", boost::json::array{"u"}}}, ""},
  };
  for (const Case& c : cases) {
    Context ctx;
    auto r = saml->Authenticate(FakeHead("GET", "/", {{"Cookie", "a=b; token=" + token(c.attrs)}}), ctx);
    // No response means the request may go on. The token is found although another cookie stands
    // before it.
    EXPECT_FALSE(r);
    EXPECT_EQ(saml->UserFromContext(ctx), c.user);
  }
  EXPECT_EQ(saml->UserFromContext(Context{}), "");
}

TEST_F(SamlProvider, LogoutClearsTheTokenAndGoesToTheIdentityProvider) {
  auto saml = build();
  const std::string with_eppn = token({{"eduPersonPrincipalName", boost::json::array{"p@example.org"}}});
  // A token with a principal name leads to the plain logout page on the host given to SAML::Build,
  // with no SAML message involved.
  http::Response r = saml->Logout({"GET", "/logout", {{"Cookie", "token=" + with_eppn}}, "", false});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(FieldOf(r, "Location"), "https://login.example.org/idp/profile/Logout");
  // A browser clears a cookie only when name, path and domain match the stored one, so those
  // attributes matter as much as Max-Age=0. The domain is the root's host without its port.
  EXPECT_EQ(FieldOf(r, "Set-Cookie"),
            "token=; Path=/; Domain=portal.example.org; HttpOnly; SameSite=Lax; Secure; Max-Age=0; "
            "Expires=Thu, 01 Jan 1970 00:00:01 GMT");

  const std::string with_uid = token({{"uid", boost::json::array{"bob"}}});
  // Without a principal name the logout goes through the identity provider's single-logout
  // endpoint as a signed request.
  r = saml->Logout({"GET", "/logout", {{"Cookie", "token=" + with_uid}}, "", false});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(FieldOf(r, "Location").rfind("https://idp.example.org/slo?SAMLRequest=", 0), 0u) << FieldOf(r, "Location");
  EXPECT_NE(FieldOf(r, "Location").find("rsa-sha256"), std::string::npos);
}

TEST_F(SamlProvider, ALogoutRequestThatCannotBeBuiltIsAnsweredNotFatal) {
  // An identity provider without a single-logout endpoint: the library cannot address the request,
  // and only this request fails.
  auto saml = build("HTTP-Redirect", false);
  // The token has to lack a principal name; with one, logout would take the plain page and not
  // need the absent endpoint.
  const std::string with_uid = token({{"uid", boost::json::array{"bob"}}});
  http::Response r = saml->Logout({"GET", "/logout", {{"Cookie", "token=" + with_uid}}, "", false});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(FieldOf(r, "Location"), "");
  EXPECT_EQ(saml->ServeHTTP({"GET", "/saml/metadata", {}, "", false}).status, 200) << "still serving";
}

// With environments on origins of their own under the portal's name, the sign-in cookie must not
// reach them: it is set and cleared host-only.
TEST_F(SamlProvider, HostOnlyCookiesCarryNoDomain) {
  auto saml = build();
  saml->UseHostOnlyCookies();
  const std::string with_eppn = token({{"eduPersonPrincipalName", boost::json::array{"p@example.org"}}});
  http::Response r = saml->Logout({"GET", "/logout", {{"Cookie", "token=" + with_eppn}}, "", false});
  // The header is the same as the default one except that Domain is gone, which ties the cookie to
  // the exact host that set it.
  EXPECT_EQ(FieldOf(r, "Set-Cookie"),
            "token=; Path=/; HttpOnly; SameSite=Lax; Secure; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:01 GMT");
}

TEST_F(SamlProvider, ATrackingCookieIsNeverTakenForASignIn) {
  auto saml = build();
  Context ctx;
  auto started = saml->Authenticate(FakeHead("GET", "/", {}), ctx);
  ASSERT_TRUE(started);
  const std::string set = FieldOf(*started, "Set-Cookie");
  // Cuts the value out of "saml_...=value; Path=...": it starts after the first equals sign and
  // ends before the first semicolon.
  const std::string value = set.substr(set.find('=') + 1, set.find(';') - set.find('=') - 1);
  // Makes sure a full sealed value was cut out; a nearly empty one would be refused below for the
  // wrong reason.
  ASSERT_GT(value.size(), 100u) << set;
  auto r = saml->Authenticate(FakeHead("GET", "/", {{"Cookie", "token=" + value}}), ctx);
  ASSERT_TRUE(r) << "a tracking cookie signed someone in";
  EXPECT_EQ(r->status, 302);
  EXPECT_FALSE(ctx.user);
}

TEST_F(SamlProvider, SignOutRevokesTheTokenEverywhere) {
  auto saml = build();
  const std::string t = token({{"eduPersonPrincipalName", boost::json::array{"p@example.org"}}});
  Context before;
  // The same token must be accepted first, or the refusal after the logout would prove nothing.
  EXPECT_FALSE(saml->Authenticate(FakeHead("GET", "/", {{"Cookie", "token=" + t}}), before));
  EXPECT_EQ(saml->Logout({"GET", "/logout", {{"Cookie", "token=" + t}}, "", false}).status, 302);
  // A copy of the cookie kept elsewhere (another browser, a stolen copy) no longer signs in.
  Context after;
  auto r = saml->Authenticate(FakeHead("GET", "/", {{"Cookie", "token=" + t}}), after);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_FALSE(after.user);
}

TEST(SamlRevocationList, KeepsTokensUntilTheyExpireAndStaysBounded) {
  // Room for two entries. Revoke takes the token's name, its expiry and the current time; Revoked
  // takes the name and the current time. The expiry is exclusive: an entry until 100 still counts
  // at 99 and no longer at 100.
  RevocationList list(2);
  list.Revoke("a", 100, 0);
  EXPECT_TRUE(list.Revoked("a", 99));
  EXPECT_FALSE(list.Revoked("a", 100)) << "the token itself has expired by then";
  EXPECT_FALSE(list.Revoked("b", 0));
  list.Revoke("b", 50, 0);
  list.Revoke("c", 200, 0);  // full: the entry that expires soonest makes room
  EXPECT_EQ(list.Size(), 2u);
  // The list held "a" until 100 and "b" until 50 when "c" arrived, so "b" was dropped. It is
  // forgotten at time 10 although its own expiry is still ahead: the price of the bound.
  EXPECT_FALSE(list.Revoked("b", 10));
  EXPECT_TRUE(list.Revoked("a", 10));
  EXPECT_TRUE(list.Revoked("c", 10));
  list.Revoke("d", 300, 150);  // "a" has lapsed and goes first
  EXPECT_EQ(list.Size(), 2u);
  // At 150 "a" (100) has lapsed while "c" (200) has not, so "c" keeps its place beside "d".
  EXPECT_TRUE(list.Revoked("c", 150));
  EXPECT_TRUE(list.Revoked("d", 150));
  list.Revoke("e", 10, 20);  // already expired: nothing to keep
  EXPECT_EQ(list.Size(), 2u);
}

TEST_F(SamlProvider, TheAssertionConsumerParsesNothingWithoutATrackingCookieOrForAnOversizedBody) {
  // All of these answer 403, so the log text is what tells which check refused the request.
  auto saml = build();
  struct Case {
    std::string cookie;
    std::size_t body_size;
    const char* reason;
  } cases[] = {
      {"", 100, "answers no request this browser started"},
      {"other=saml_x", 100, "answers no request this browser started"},
      {"saml_abc=t1.x", 256 * 1024 + 1, "larger than 256 KiB"},
      {"a=b; saml_abc=t1.x", 100, "saml: response refused"},  // through to the library, which refuses the text
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    // "SAMLResponse=" is 13 characters long, so the body comes to exactly body_size bytes. The
    // third case is 262145 bytes, one over the limit.
    std::string body = "SAMLResponse=" + std::string(c.body_size - 13, 'A');
    http::Response r = saml->ServeHTTP({"POST", "/saml/acs", {{"Cookie", c.cookie}}, body, false});
    EXPECT_EQ(r.status, 403) << c.cookie;
    EXPECT_NE(log.Text().find(c.reason), std::string::npos) << c.cookie << ": " << log.Text();
  }
}

// What the I/O thread sees: a verdict from the head, with no signature made; the signed request
// is the sign-in lane's work.
TEST_F(SamlProvider, JudgingSignsNothingAndSendsUnsignedBrowsersToTheSignInLane) {
  // Judge decides from the request head alone and fills in the context's user when the token
  // holds.
  auto saml = build();
  const std::string good = token({{"eduPersonPrincipalName", boost::json::array{"alice@example.org"}}});
  Context ctx;
  auto v = saml->Judge(FakeHead("GET", "/", {{"Cookie", "token=" + good}}), ctx);
  EXPECT_EQ(v.kind, Authentication::Verdict::Kind::SignedIn);
  EXPECT_EQ(ctx.user, "alice@example.org");
  for (const char* cookie : {"", "token=not.a.token"}) {
    Context none;
    v = saml->Judge(FakeHead("GET", "/", {{"Cookie", cookie}}), none);
    EXPECT_EQ(v.kind, Authentication::Verdict::Kind::SignIn) << cookie;
    EXPECT_FALSE(none.user);
    // A started sign-in would show up as headers such as Location and Set-Cookie.
    EXPECT_TRUE(v.refusal.headers.empty()) << "no sign-in is started while judging";
  }
}

// The assertion consumer's checks from the head alone, before a body byte is read.
TEST_F(SamlProvider, TheAssertionConsumerIsScreenedFromTheHead) {
  auto saml = build();
  // The limit is inclusive: a length of 262144 passes and 262145 does not. A length that is no
  // number, such as 12x, is refused like one that is too large. The cookie name must begin with
  // saml_, so xsaml_a does not count, while a second Cookie field in lower case is searched too.
  // The path is compared without its query, and targets other than the consumer pass untouched.
  struct Case {
    const char* method;
    const char* target;
    std::vector<http::Field> fields;
    const char* reason;  // nullptr: passes on to the body
  } cases[] = {
      {"GET", "/saml/acs", {{"Cookie", "saml_a=x"}}, "takes POST only"},
      {"POST", "/saml/acs", {{"Content-Length", "100"}}, "answers no request this browser started"},
      {"POST", "/saml/acs", {{"Cookie", "xsaml_a=x"}, {"Content-Length", "100"}}, "answers no request"},
      {"POST", "/saml/acs", {{"Cookie", "saml_a=x"}, {"Content-Length", "262145"}}, "larger than 256 KiB"},
      {"POST", "/saml/acs", {{"Cookie", "saml_a=x"}, {"Content-Length", "12x"}}, "larger than 256 KiB"},
      {"POST", "/saml/acs", {{"Cookie", "a=b"}, {"cookie", "saml_a=x"}, {"Content-Length", "262144"}}, nullptr},
      {"POST", "/saml/acs?x=1", {{"Cookie", "saml_a=x"}}, nullptr},  // chunked: the body limit checks it
      {"GET", "/saml/metadata", {}, nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps an earlier refusal from satisfying a later search.
    testing::LogCapture log;
    auto r = saml->Screen(FakeHead(c.method, c.target, c.fields));
    if (c.reason == nullptr) {
      EXPECT_FALSE(r) << c.method << " " << c.target;
      continue;
    }
    ASSERT_TRUE(r) << c.reason;
    EXPECT_EQ(r->status, 403);
    EXPECT_NE(log.Text().find(c.reason), std::string::npos) << log.Text();
  }
}

TEST(SamlTrackingSeal, OpensOnlyItsOwnUnexpiredValues) {
  auto pair = selfSigned();
  auto key = KeyPairFromPEM(pair.first, pair.second).value;
  auto other_pair = selfSigned();
  auto other = KeyPairFromPEM(other_pair.first, other_pair.second).value;
  // A seal is made from a key pair, so another object with the same pair opens its values and one
  // with a different pair does not.
  TrackingSeal seal(*key), stranger(*other);
  // The second argument is the expiry, which is exclusive: the value opens at kNow + 89 and is
  // refused at kNow + 90.
  const std::string value = seal.Seal({"_req-1", "/environments/7?k=status"}, kNow + 90);
  auto opened = seal.Open(value, kNow);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->request_id, "_req-1");
  EXPECT_EQ(opened->uri, "/environments/7?k=status");
  EXPECT_TRUE(TrackingSeal(*key).Open(value, kNow + 89)) << "the same key pair opens it after a restart";
  EXPECT_FALSE(seal.Open(value, kNow + 90)) << "expired";
  EXPECT_FALSE(stranger.Open(value, kNow)) << "another key pair";
  std::string changed = value;
  // Swaps in a letter that is sure to differ from the one there, so the value changes whatever its
  // contents.
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(seal.Open(changed, kNow)) << "changed contents";
  // The seal follows the last dot, so this cuts it off and leaves the contents as they were.
  EXPECT_FALSE(seal.Open(value.substr(0, value.rfind('.')), kNow)) << "no seal";
  EXPECT_FALSE(seal.Open("", kNow));
  // Has the prefix and both dots but nothing between or after them; it must be refused, not read
  // as an empty entry.
  EXPECT_FALSE(seal.Open("t1..", kNow));
}

TEST(SamlLogoutHost, DefaultsToTheMetadataHost) {
  EXPECT_EQ(DefaultLogoutHost("https://idp.example.org/idp/shibboleth"), "idp.example.org");
  // A port in the metadata address is kept, while the scheme and path are dropped.
  EXPECT_EQ(DefaultLogoutHost("http://127.0.0.1:9000/metadata"), "127.0.0.1:9000");
}

}  // namespace
}  // namespace tessivar::auth::saml
