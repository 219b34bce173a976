// What SAML sign-in costs the portal, on one core:
//  - BM_ConsumeResponse: one signed response verified at the assertion consumer (signatures,
//    conditions, attributes), as answered by an identity provider built on the same library;
//  - BM_VerifyToken: the "token" cookie checked from scratch (RS256 signature and claims);
//  - BM_AuthenticateCached: a signed-in request as the portal judges it, the verified token cached;
//  - BM_StartSignIn: a request without a sign-in (signed AuthnRequest and sealed tracking cookie).
#include <benchmark/benchmark.h>

#include <glib-object.h>
#include <glib.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlreader.h>
#include <xmlsec/keys.h>
#include <xmlsec/xmlenc.h>

#include <lasso/lasso.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "auth/saml/jwt.hpp"
#include "auth/saml/saml.hpp"
#include "http/application.hpp"
#include "self_signed.hpp"

namespace {

using namespace tessivar;
using namespace tessivar::auth::saml;

// Serves as the entityID in the metadata below, which both the portal and the test identity
// provider load, so the two sides agree on who issues the response.
constexpr const char* kIdP = "http://idp.example.org/metadata";
// The portal's root goes to SAML::Build and also fills the two string arguments of SignRS256 and
// VerifyRS256. Signing and checking must pass the same pair, so change them together.
constexpr const char* kRoot = "http://portal.example.org/";

// Called twice with the same certificate, once for the portal and once for the identity provider's
// own server object. The certificate must pair with the private key that signs the response, or
// the portal could not verify it.
std::string idpMetadata(const std::string& cert) {
  return std::string(R"(<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID=")") +
         kIdP + R"(">
  <md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>)" + bench::CertificateBody(cert) +
         R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="http://idp.example.org/sso"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>
)";
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats seconds since the epoch in UTC, as the trailing Z declares: 0 gives
// 1970-01-01T00:00:00Z. That is 20 characters and a terminator, well within the buffer.
std::string iso(std::int64_t t) {
  char buf[32];
  std::time_t tt = static_cast<std::time_t>(t);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&tt));
  return buf;
}

// Holds what the benchmarks share: a portal, one response it accepts and one token signed with its
// key. Setup failures that are checked throw, so no timing starts on a half-built fixture.
struct Fixture {
  std::unique_ptr<SAML> saml;
  std::string response;  // base64 SAMLResponse answering a request of `saml`
  std::string token;
  // The same pair is given to SAML::Build, so the token signed here by hand is under the portal's
  // own key.
  std::shared_ptr<const KeyPair> key;

  Fixture() {
    auto [idp_cert, idp_key] = bench::SelfSignedKeyPair("idp");
    auto [sp_cert, sp_key] = bench::SelfSignedKeyPair("portal");
    key = KeyPairFromPEM(sp_cert, sp_key).value;
    auto built = SAML::Build(kRoot, key, idpMetadata(idp_cert), "idp.example.org");
    if (built.err) throw std::runtime_error(built.err.text());
    saml = std::move(built.value);

    // The identity provider's side, on the same library: answer one request of the portal.
    auto request = saml->Provider().NewAuthnRequest("relay");
    if (request.err) throw std::runtime_error(request.err.text());
    LassoServer* idp = lasso_server_new_from_buffers(idpMetadata(idp_cert).c_str(), idp_key.c_str(), nullptr, idp_cert.c_str());
    // Set before the response is built, because signing happens then and would otherwise use the
    // library's default method.
    idp->signature_method = LASSO_SIGNATURE_METHOD_RSA_SHA256;
    // The identity provider has to know the portal's metadata before it can process a request from
    // it.
    lasso_server_add_provider_from_buffer(idp, LASSO_PROVIDER_ROLE_SP, saml->Provider().Metadata().c_str(), nullptr, nullptr);
    LassoLogin* login = lasso_login_new(idp);
    const std::string query = request.value.redirect_url.substr(request.value.redirect_url.find('?') + 1);
    if (int rc = lasso_login_process_authn_request_msg(login, query.c_str())) throw std::runtime_error(lasso_strerror(rc));
    // No login page exists here, so the two flags state outright that the user was authenticated
    // and gave consent.
    lasso_login_validate_request_msg(login, TRUE, TRUE);
    const std::int64_t t = now();
    // The assertion is valid from 30 seconds before t until an hour after: for t at 12:00:00, from
    // 11:59:30 to 13:00:00. It is made once, so a run must finish consuming it within that hour.
    lasso_login_build_assertion(login, LASSO_SAML2_AUTHN_CONTEXT_PASSWORD, iso(t).c_str(), nullptr,
                                iso(t - 30).c_str(), iso(t + 3600).c_str());
    if (int rc = lasso_login_build_authn_response_msg(login)) throw std::runtime_error(lasso_strerror(rc));
    // Copied into a std::string now, since the login object owns msg_body and is released next.
    response = LASSO_PROFILE(login)->msg_body;
    g_object_unref(login);
    lasso_server_destroy(idp);
    // A trial run at setup, so a response the portal rejects stops the program with its error
    // text.
    if (auto ok = saml->Provider().ConsumeResponse(response, now()); ok.err) {
      throw std::runtime_error(ok.err.text());
    }

    boost::json::object claims;
    claims["use"] = "sign-in";
    claims["sub"] = "alice";
    claims["attr"] = boost::json::object{{"eduPersonPrincipalName", boost::json::array{"alice@example.org"}}};
    // Like the assertion, the token lasts 3600 seconds from setup and is never renewed during the
    // run.
    token = SignRS256(claims, *key, kRoot, kRoot, now(), std::chrono::seconds(3600));
  }
};

// Built on the first call and then reused. Each benchmark calls it before its loop, which keeps
// key generation and the SAML exchange out of the timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ConsumeResponse(benchmark::State& state) {
  Fixture& f = fixture();
  auto& sp = f.saml->Provider();
  for (auto _ : state) {
    auto got = sp.ConsumeResponse(f.response, now());
    if (got.err) state.SkipWithError(got.err.text().c_str());
    benchmark::DoNotOptimize(got);
  }
  // kIsRate divides the count by the measured seconds: 2000 iterations in 0.5 s are reported as
  // 4000 per second.
  state.counters["responses/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConsumeResponse)->Unit(benchmark::kMicrosecond);

// Calls the verifier directly, without going through the SAML object, so every pass pays for the
// full check.
void BM_VerifyToken(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto got = VerifyRS256(f.token, *f.key, kRoot, kRoot, now());
    if (got.err) state.SkipWithError(got.err.text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_VerifyToken)->Unit(benchmark::kMicrosecond);

// A minimal request whose method and target are fixed; only the cookie text differs between
// benchmarks.
class Head final : public http::RequestHead {
 public:
  explicit Head(std::string cookie) : cookie_(std::move(cookie)) {}
  std::string_view Method() const override { return "GET"; }
  std::string_view Target() const override { return "/_/7/lab"; }
  std::string_view Header(std::string_view name) const override { return name == "Cookie" ? cookie_ : ""; }
  void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& visit) const override {
    visit("Cookie", cookie_);
  }

 private:
  std::string cookie_;
};

void BM_AuthenticateCached(benchmark::State& state) {
  Fixture& f = fixture();
  const Head head("_xsrf=abc; token=" + f.token);
  // The context is new on each pass, so a user set by an earlier pass cannot hide a failure.
  // Success needs both no refusal and a user.
  for (auto _ : state) {
    tessivar::auth::Context ctx;
    auto refusal = f.saml->Authenticate(head, ctx);
    if (refusal || !ctx.user) state.SkipWithError("refused");
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_AuthenticateCached)->Unit(benchmark::kMicrosecond);

// A request without a sign-in: the signed AuthnRequest and the sealed tracking cookie.
void BM_StartSignIn(benchmark::State& state) {
  // The cookie carries no token, so here a refusal is the expected result, and only a 302 redirect
  // counts as a started sign-in.
  Fixture& f = fixture();
  const Head head("_xsrf=abc");
  for (auto _ : state) {
    tessivar::auth::Context ctx;
    auto refusal = f.saml->Authenticate(head, ctx);
    if (!refusal || refusal->status != 302) state.SkipWithError("no sign-in started");
    benchmark::DoNotOptimize(refusal);
  }
}
BENCHMARK(BM_StartSignIn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
