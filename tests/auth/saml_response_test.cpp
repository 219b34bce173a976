// Sign-in responses from an independent identity provider (pysaml2, see
// fixtures/saml/make_fixtures.py), as identity providers sign them by their defaults: the Response
// alone, the Assertion alone or both, in the clear or with the assertion encrypted for the service
// provider's key. The clock is pinned to the moment the fixtures were made.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "auth/saml/keys.hpp"
#include "auth/saml/service_provider.hpp"

namespace tessivar::auth::saml {
namespace {

// Returns a fixture's text without its trailing newlines, so that a number or a base64 body comes
// back bare. A file that cannot be opened fails the test through EXPECT_TRUE, but the function
// still goes on and returns an empty string.
std::string slurp(const std::string& name) {
  std::ifstream in(std::string(TESSIVAR_SAML_FIXTURES) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class SamlResponse : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = std::stoll(slurp("now.txt"));
    // slurp has stripped the final newline, so each PEM text gets one back here.
    auto key = KeyPairFromPEM(slurp("sp.crt") + "\n", slurp("sp.key") + "\n");
    // A fatal failure in SetUp makes gtest skip the test body, so consume never runs with sp_
    // still null.
    ASSERT_FALSE(key.err) << key.err.text();
    Endpoints e{"https://portal.example.org/saml/metadata", "https://portal.example.org/saml/metadata",
                "https://portal.example.org/saml/acs", "https://portal.example.org/saml/slo"};
    auto sp = ServiceProvider::New(e, key.value, slurp("idp-metadata.xml"));
    ASSERT_FALSE(sp.err) << sp.err.text();
    sp_ = std::move(sp.value);
  }

  // `later` is in seconds from the moment the fixtures were made; a negative value puts the
  // receiving clock behind the issuer's.
  Result<Assertion> consume(const std::string& fixture, std::int64_t later = 0) {
    return sp_->ConsumeResponse(slurp(fixture + ".b64"), now_ + later);
  }

  std::int64_t now_ = 0;
  std::unique_ptr<ServiceProvider> sp_;
};

// Gives the first value of the first such attribute that has one, or an empty string, so a
// response without the attribute fails a comparison instead of reading past an empty list.
std::string user(const Assertion& a) {
  for (const Attribute& attr : a.attributes) {
    if (attr.key == "eduPersonPrincipalName" && !attr.values.empty()) return attr.values.front();
  }
  return {};
}

TEST_F(SamlResponse, EitherSignatureLevelSignsIn) {
  struct Case {
    const char* fixture;
    const char* signed_by;
  } cases[] = {
      {"both", "both"},
      {"response-only", "response"},
      {"assertion-only", "assertion"},
      {"encrypted-both", "both"},
      {"encrypted-response-only", "response"},
      {"encrypted-assertion-only", "assertion"},
  };
  for (const Case& c : cases) {
    auto got = consume(c.fixture);
    ASSERT_FALSE(got.err) << c.fixture << ": " << got.err.text();
    EXPECT_EQ(got.value.signed_by, c.signed_by) << c.fixture;
    // The fixture's name doubles as the expectation: "encrypted-both" must report true and "both"
    // false. A new encrypted fixture has to keep that prefix.
    EXPECT_EQ(got.value.encrypted, std::string_view(c.fixture).starts_with("encrypted")) << c.fixture;
    EXPECT_EQ(user(got.value), "alice@example.org") << c.fixture;
    EXPECT_EQ(got.value.name_id, "transient-alice") << c.fixture;
    // consume passes no expected request ID; the one found in the response is handed back in the
    // result.
    EXPECT_EQ(got.value.in_response_to, "_req-1") << c.fixture;
  }
}

// The reason separates two kinds of refusal: a signature that is there but does not check out, and
// no signature where one is looked for. The wrapped responses have to fail in the second way.
TEST_F(SamlResponse, UnsignedFailingAndWrappedResponsesAreRefused) {
  struct Case {
    const char* fixture;
    const char* reason;
  } cases[] = {
      {"unsigned", "Signature element not found"},
      {"other-key", "verif"},
      {"tampered-assertion", "verif"},
      {"tampered-response", "verif"},
      {"wrapped-two-assertions", "Signature element not found"},
      {"wrapped-in-forged", "Signature element not found"},
      {"wrapped-response", "Signature element not found"},
  };
  for (const Case& c : cases) {
    auto got = consume(c.fixture);
    ASSERT_TRUE(got.err) << c.fixture << " signed in " << user(got.value);
    EXPECT_NE(got.err.text().find(c.reason), std::string::npos) << c.fixture << ": " << got.err.text();
  }
}

// Both edges are inclusive and they differ in size: a response is taken up to 90 seconds after its
// issue, and by a clock up to 180 seconds behind it. One provider is expected to take the same
// response at 90 and again at -180, so refusing a repeat is not ConsumeResponse's work.
TEST_F(SamlResponse, AtMostNinetySecondsFromIssueToReceiptWithSkewOnlyAheadOfTheClock) {
  struct Case {
    std::int64_t later;
    bool accepted;
  } cases[] = {{90, true}, {91, false}, {-180, true}, {-181, false}};
  for (const Case& c : cases) {
    auto got = consume("both", c.later);
    EXPECT_EQ(!got.err, c.accepted) << c.later << ": " << got.err.text();
    if (got.err) {
      EXPECT_NE(got.err.text().find("too old or from the future"), std::string::npos) << got.err.text();
    }
  }
}

}  // namespace
}  // namespace tessivar::auth::saml
