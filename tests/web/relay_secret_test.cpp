// The relay's checks hand the environment's secret to the relay, never to the browser.
#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace tessivar::testing {
namespace {

// Starts from the fixture's server, which knows no secrets, so a test can look at a request before
// and after WithSecrets and see what the secrets add.
class RelaySecretTest : public ServerFixture {
 protected:
  // Builds the key from one repeated byte, which is enough here because the expected values are
  // worked out with the same secrets object the server is given.
  static secrets::Key Key() {
    secrets::Key key;
    key.bytes.fill(4);
    return key;
  }
  // Replaces the server but keeps the store, the back end and the queue, so environments and
  // routes set up before the call still count.
  void WithSecrets() {
    auto templates = web::TemplateSet::Load(std::string(TESSIVAR_SOURCE_DIR) + "/deploy/templates/");
    ASSERT_FALSE(templates.err);
    server = std::make_unique<web::Server>(domain::Configuration{}, whitelist, *repo, manager, *queue,
                                           templates.value, std::string(TESSIVAR_SOURCE_DIR) + "/deploy/",
                                           /*secure_cookies=*/false, &secrets);
  }
  secrets::EnvironmentSecrets secrets{Key()};
};

TEST_F(RelaySecretTest, EveryRelayedRequestCarriesTheEnvironmentsOwnSecret) {
  repo->Create(Env(7, "anonymous", "running"));
  repo->Create(Env(8, "anonymous", "running"));
  manager.SetRoute(7, {"http", "127.0.0.1", "40007"});
  manager.SetRoute(8, {"http", "127.0.0.1", "40008"});

  // Without secrets (tests of other parts) nothing is presented.
  EXPECT_FALSE(Decide("GET", "/_/7/lab", {kSignedIn}).relay_authorization);

  WithSecrets();
  // The expected value is worked out from the stored record with the object the server itself
  // uses, so the test does not depend on how a secret looks.
  const std::string seven = "token " + secrets.Secret(repo->Get(7).value);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // The browser's own Authorization must not win: the relay has to present the environment's
    // secret whatever the client sent, for reading and changing methods alike.
    http::Decision d = Decide(method, "/_/7/api/kernels", {kSignedIn, {"Authorization", "token forged"}});
    ASSERT_EQ(d.kind, http::Decision::Kind::Relay) << method;
    ASSERT_TRUE(d.relay_authorization) << method;
    EXPECT_EQ(*d.relay_authorization, seven) << method;
  }
  http::Decision eight = Decide("GET", "/_/8/lab", {kSignedIn});
  ASSERT_TRUE(eight.relay_authorization);
  EXPECT_NE(*eight.relay_authorization, seven);

  // Refused requests carry nothing, and no page shows the secret.
  EXPECT_FALSE(Decide("GET", "/_/9/lab", {kSignedIn}).relay_authorization);
  http::Response page = Send("GET", "/", {kSignedIn});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find(secrets.Secret(repo->Get(7).value)), std::string::npos);
  http::Response listing = Send("GET", "/environments", {kSignedIn});
  EXPECT_EQ(listing.body.find(secrets.Secret(repo->Get(7).value)), std::string::npos);
}

// The editor takes its secret as a cookie: its relayed requests carry that cookie as well, each
// environment its own and made once; the notebooks carry none.
TEST_F(RelaySecretTest, TheEditorAlsoGetsItsSecretAsACookie) {
  repo->Create(Env(7, "anonymous", "running", "openvscode/python"));
  repo->Create(Env(8, "anonymous", "running", "openvscode/python"));
  repo->Create(Env(9, "anonymous", "running"));
  for (std::int64_t id : {7, 8, 9}) manager.SetRoute(id, {"http", "127.0.0.1", "4000" + std::to_string(id)});
  EXPECT_FALSE(Decide("GET", "/_/7/", {kSignedIn}).relay_cookie);

  WithSecrets();
  // The request has two Cookie fields, the sign-in and a forged editor cookie; the first must
  // still sign the user in and the second must not reach relay_cookie.
  http::Decision seven = Decide("GET", "/_/7/", {kSignedIn, {"Cookie", "vscode-tkn=forged"}});
  ASSERT_EQ(seven.kind, http::Decision::Kind::Relay);
  ASSERT_TRUE(seven.relay_cookie);
  EXPECT_EQ(*seven.relay_cookie, "vscode-tkn=" + secrets.Secret(repo->Get(7).value));
  ASSERT_TRUE(seven.relay_authorization);
  EXPECT_EQ(Decide("GET", "/_/7/stable-x/static/out/main.js", {kSignedIn}).relay_cookie, seven.relay_cookie);
  http::Decision eight = Decide("GET", "/_/8/", {kSignedIn});
  ASSERT_TRUE(eight.relay_cookie);
  EXPECT_NE(*eight.relay_cookie, *seven.relay_cookie);
  // Environment 9 has the default notebook flavor: no cookie, though it still gets its
  // Authorization value.
  EXPECT_FALSE(Decide("GET", "/_/9/lab", {kSignedIn}).relay_cookie);
  EXPECT_TRUE(Decide("GET", "/_/9/lab", {kSignedIn}).relay_authorization);
}

}  // namespace
}  // namespace tessivar::testing
