// Cross-site protection, the fields on the portal's own answers and its cookies' attributes.
#include "web/cross_site.hpp"

#include <gtest/gtest.h>

#include "auth/cookie.hpp"
#include "http/responses.hpp"
#include "server_fixture.hpp"
#include "testing/log_capture.hpp"

namespace tessivar::web {
namespace {

using testing::Env;
using testing::FieldOf;
using testing::kSignedIn;

TEST(CrossSite, OriginMustNameTheRequestsHostAndPort) {
  struct Case {
    std::string origin, host;
    bool match;
  } cases[] = {
      {"http://portal.example:8000", "portal.example:8000", true},
      {"http://PORTAL.example:8000", "portal.example:8000", true},   // host names ignore case
      {"http://portal.example", "portal.example", true},
      {"http://portal.example", "portal.example:80", true},          // the scheme's default port
      {"https://portal.example", "portal.example:443", true},
      {"https://portal.example", "portal.example", true},
      {"http://[::1]:8000", "[::1]:8000", true},
      {"https://portal.example", "portal.example:80", false},
      {"http://portal.example:8001", "portal.example:8000", false},
      {"http://portal.example:8000", "portal.example", false},
      {"http://evil.example", "portal.example", false},
      {"http://portal.example.evil.example", "portal.example", false},
      {"http://evil@portal.example", "portal.example", false},
      {"http://portal.example/", "portal.example", false},
      {"null", "portal.example", false},
      {"file://portal.example", "portal.example", false},
      {"http://portal.example", "", false},                          // nothing to compare with
      {"http://portal.example:", "portal.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginMatchesHost(c.origin, c.host), c.match) << c.origin << " vs " << c.host;
  }
}

// Sec-Fetch-Site settles the question when it is present: same-origin and none pass, same-site and
// cross-site do not, whatever Origin says. Without it Origin is compared with Host, and a request
// with neither field counts as not cross-site.
TEST(CrossSite, FetchMetadataDecidesBeforeOrigin) {
  struct Case {
    std::vector<http::Field> headers;
    bool cross;
  } cases[] = {
      {{}, false},  // no browser page sent it: curl, scripts
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}}, true},  // a sibling host is another origin all the same
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://portal.example"}, {"Host", "portal.example"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}, {"Host", "portal.example"}}, false},
      {{{"Origin", "http://portal.example"}, {"Host", "portal.example"}}, false},
      {{{"Origin", "http://evil.example"}, {"Host", "portal.example"}}, true},
      {{{"Origin", "null"}, {"Host", "portal.example"}}, true},
  };
  for (const auto& c : cases) {
    testing::FakeHead head("POST", "/environments", c.headers);
    std::string shown;
    // Lists the case's fields for the failure message, since the cases have no names.
    for (const auto& f : c.headers) shown += f.name + ": " + f.value + "; ";
    EXPECT_EQ(IsCrossSite(head), c.cross) << shown;
  }
}

class CrossSiteServerTest : public testing::ServerFixture {};

const http::Field kCrossSite{"Sec-Fetch-Site", "cross-site"};
const http::Field kSameOrigin{"Sec-Fetch-Site", "same-origin"};

// Every request that changes state is refused from another site, whatever the method, before the
// sign-in is looked at; reads and navigations are not.
TEST_F(CrossSiteServerTest, StateChangingRequestsFromAnotherSiteAreRefusedOnTheHead) {
  // The environment exists, runs and has a route, so a request that is let through has something
  // to act on and a refusal cannot be put down to a missing record.
  repo->Create(Env(7, "anonymous", "running"));
  manager.SetRoute(7, {"http", "127.0.0.1", "40007"});
  const http::Field evil_origin{"Origin", "http://evil.example"};
  const http::Field host{"Host", "portal.example"};
  struct Case {
    std::string method, target;
    std::vector<http::Field> headers;
    bool refused;
  } cases[] = {
      {"GET", "/environments/7/delete", {kSignedIn, kCrossSite}, true},  // a link or an <img>
      {"POST", "/environments/7/delete", {kSignedIn, kCrossSite}, true},
      {"DELETE", "/environments/7/delete", {kSignedIn, evil_origin, host}, true},
      {"POST", "/environments", {kSignedIn, kCrossSite}, true},
      {"POST", "/environments", {kSignedIn, evil_origin, host}, true},
      {"GET", "/logout", {kSignedIn, kCrossSite}, true},
      {"POST", "/_/7/api/kernels", {kSignedIn, kCrossSite}, true},
      {"PUT", "/_/7/api/contents/a.py", {kSignedIn, evil_origin, host}, true},
      {"GET", "/_/7/api/kernels/1/channels", {kSignedIn, kCrossSite, {"Upgrade", "websocket"}}, true},
      {"POST", "/environments", {kCrossSite}, true},  // refused before the sign-in is asked for
      // Reads, and navigations from another site to the portal's pages, pass.
      {"GET", "/", {kSignedIn, kCrossSite}, false},
      {"GET", "/environments", {kSignedIn, kCrossSite}, false},
      {"GET", "/environments/7?k=status", {kSignedIn, kCrossSite}, false},
      {"GET", "/_/7/lab", {kSignedIn, kCrossSite}, false},
      {"HEAD", "/_/7/lab", {kSignedIn, kCrossSite}, false},
      {"GET", "/login", {kCrossSite}, false},
      {"POST", "/ping", {kCrossSite}, false},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a warning logged by an earlier one cannot satisfy the
    // check below.
    testing::LogCapture log;
    http::Decision d = Decide(c.method, c.target, c.headers);
    // The status alone would not do: a request without a sign-in can get a 403 too, so the body
    // has to tell that this refusal is about the other site.
    const bool refused = d.kind == http::Decision::Kind::Respond && d.response.status == 403 &&
                         d.response.body.find("another site") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << c.method << " " << c.target;
    if (c.refused) {
      EXPECT_TRUE(log.Has("WARN", "refused cross-site request")) << log.Text();
    }
  }
  // After all the cases, the refused deletes have left the record running and the refused launches
  // have queued nothing.
  EXPECT_EQ(repo->Get(7).value.Status.Text(), "running");
  EXPECT_EQ(queue->Len(), 0u);
}

// The counterpart of the refusals above: the protection must let the portal's own forms, scripts
// and WebSocket connections through, as well as requests without any browser fields.
TEST_F(CrossSiteServerTest, TheSameRequestsFromThePortalsOwnPagesWork) {
  repo->Create(Env(7, "anonymous", "running"));
  manager.SetRoute(7, {"http", "127.0.0.1", "40007"});
  EXPECT_EQ(Decide("POST", "/_/7/api/kernels", {kSignedIn, kSameOrigin}).kind, http::Decision::Kind::Relay);
  // No Sec-Fetch-Site here, so the upgrade passes because Origin and Host agree on both name and
  // port.
  EXPECT_EQ(Decide("GET", "/_/7/api/kernels/1/channels", {kSignedIn, {"Upgrade", "websocket"},
                                                         {"Origin", "http://portal.example:8000"},
                                                         {"Host", "portal.example:8000"}})
                .kind,
            http::Decision::Kind::Relay);
  // The 303 alone could also be the answer to a rejected form, so the queue length is checked next
  // to prove that the launch was accepted.
  EXPECT_EQ(Send("POST", "/environments", {kSignedIn, kSameOrigin, {"Content-Type", "application/x-www-form-urlencoded"}},
                 "flavor=jupyter/scipy&allocation=tiny")
                .status,
            303);
  EXPECT_EQ(queue->Len(), 1u);
  // Browsers send none when the user starts the navigation, for example by typing the address, so
  // a delete by GET still works that way.
  http::Response r = Send("GET", "/environments/7/delete", {kSignedIn, {"Sec-Fetch-Site", "none"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(repo->Get(7).value.Status.Text(), "expunged");
  EXPECT_EQ(Send("GET", "/logout", {kSignedIn}).status, 303);  // no browser fields at all
}

TEST_F(CrossSiteServerTest, PortalAnswersCarryTheProtectiveFieldsButStaticFilesStayCacheable) {
  repo->Create(Env(7, "anonymous", "running"));
  struct Case {
    std::string method, target;
    std::vector<http::Field> headers;
    int status;
    bool no_store;
  } cases[] = {
      {"GET", "/", {kSignedIn}, 200, true},                       // a worker's page
      {"GET", "/", {}, 403, true},                                // a refusal
      {"GET", "/environments", {kSignedIn}, 200, true},           // answered on the I/O thread
      {"GET", "/environments/7?k=status", {kSignedIn}, 200, true},
      {"GET", "/login", {}, 303, true},                           // sets a cookie
      {"GET", "/ping", {}, 200, true},
      {"GET", "/public/js/portal.js", {}, 200, false},
  };
  // The three protective fields are expected on each answer, static file included; only
  // Cache-Control differs. FieldOf gives an empty text for an absent field, so the static case
  // expects no caching rule from the portal.
  for (const auto& c : cases) {
    http::Response r = Send(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(FieldOf(r, "Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'") << c.target;
    EXPECT_EQ(FieldOf(r, "X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(FieldOf(r, "Referrer-Policy"), "same-origin") << c.target;
    EXPECT_EQ(FieldOf(r, "Cache-Control"), c.no_store ? "no-store" : "") << c.target;
  }
}

TEST_F(CrossSiteServerTest, CookiesAreHttpOnlyLaxClearedAtOnceAndSecureOverHttps) {
  http::Response login = Send("GET", "/login");
  // Without Max-Age or Expires this is a session cookie, which the browser drops when its session
  // ends.
  EXPECT_EQ(FieldOf(login, "Set-Cookie"), "user=anonymous; HttpOnly; SameSite=Lax");
  http::Response logout = Send("GET", "/logout", {kSignedIn});
  // Max-Age=0 makes the browser delete the cookie at once; the empty value alone would leave it
  // stored.
  EXPECT_EQ(FieldOf(logout, "Set-Cookie"), "user=; Max-Age=0; HttpOnly; SameSite=Lax");
  // The message is meant for one showing: the page that receives it also clears it, and leaves the
  // sign-in cookie alone.
  http::Response page = Send("GET", "/", {{"Cookie", "user=anonymous; msg=hello"}});
  EXPECT_EQ(FieldOf(page, "Set-Cookie"), "msg=; Max-Age=0; HttpOnly; SameSite=Lax");

  auto templates = TemplateSet::Load(std::string(TESSIVAR_SOURCE_DIR) + "/deploy/templates/");
  ASSERT_FALSE(templates.err);
  // A second server over the same repository, manager and queue, differing from the fixture's in
  // its last argument, which turns on Secure for the cookies it sets.
  Server https(domain::Configuration{}, whitelist, *repo, manager, *queue, templates.value,
               std::string(TESSIVAR_SOURCE_DIR) + "/deploy/", true);
  std::optional<http::Response> r = testing::RouteAndHandle(https, testing::FakeHead("GET", "/login"));
  ASSERT_TRUE(r);
  EXPECT_EQ(FieldOf(*r, "Set-Cookie"), "user=anonymous; HttpOnly; SameSite=Lax; Secure");
  // An environment that is still being created cannot be relayed to, so the request below is
  // answered with a message cookie instead.
  repo->Create(Env(9, "anonymous", "creating"));
  http::Decision d = https.Route(testing::FakeHead("GET", "/_/9/", {kSignedIn}));
  // The value is quoted because it contains spaces. Path=/ matters here: a cookie set under /_/9/
  // without it would default to that path, and the browser would not send it with the portal's
  // front page.
  EXPECT_EQ(FieldOf(d.response, "Set-Cookie"), "msg=\"The environment isn't running.\"; Path=/; HttpOnly; SameSite=Lax; Secure");
}

// The relay keeps every cookie the portal sets away from environments: a cookie added here
// without joining that list would reach them.
TEST_F(CrossSiteServerTest, EveryCookieThePortalSetsIsOneTheRelayKeepsBack) {
  // One running and one unfinished environment, so that both the delete answers and the "isn't
  // running" answer can be collected.
  repo->Create(Env(7, "anonymous", "running"));
  repo->Create(Env(9, "anonymous", "creating"));
  const http::relay::PortalCookies portal = PortalCookies();
  // A braced list is evaluated from left to right, so the second delete meets an environment that
  // the first has already expunged and takes a different path.
  std::vector<http::Response> answers = {
      Send("GET", "/login"),
      Send("GET", "/logout", {kSignedIn}),
      Send("GET", "/", {{"Cookie", "user=anonymous; msg=hello"}}),
      Send("GET", "/_/9/", {kSignedIn}),
      PostForm("flavor=nope"),
      Send("GET", "/environments/7/delete", {kSignedIn}),
      Send("GET", "/environments/7/delete", {kSignedIn}),
  };
  int cookies = 0;
  for (const http::Response& r : answers) {
    // Walks all the fields instead of using FieldOf, which stops at the first match, because one
    // answer may set several cookies.
    for (const http::Field& f : r.headers) {
      if (f.name != "Set-Cookie") continue;
      ++cookies;
      EXPECT_TRUE(http::relay::SetsPortalCookie(f.value, portal)) << f.value;
    }
  }
  // Keeps the loop from passing on nothing: if the answers stopped setting cookies, no check
  // inside it would run.
  EXPECT_GE(cookies, 6);
  // These names are asked for directly, so they must be on the list whether or not an answer above
  // sets them.
  EXPECT_TRUE(portal.Has("token"));
  EXPECT_TRUE(portal.Has("saml_5f2c"));
}

// Browsers read a backslash in an http address as a slash, so /\evil.example/ would be taken as
// //evil.example/, which names another host.
TEST(Redirects, ABackslashNeverReachesLocation) {
  for (std::string location : {"/\\evil.example/", "/_/7\\/", "\\\\evil.example"}) {
    http::Response r = http::Redirect("GET", 301, location);
    EXPECT_EQ(FieldOf(r, "Location").find('\\'), std::string::npos) << location;
    // The backslash must be encoded and not just dropped, so the address still names the same
    // path.
    EXPECT_NE(FieldOf(r, "Location").find("%5C"), std::string::npos) << location;
  }
}

// The same rule seen from the request side: the 301 that tidies a path builds Location from what
// the client sent, so the target's backslashes and doubled slashes must not survive into it.
TEST_F(CrossSiteServerTest, RedirectsOfPathsWithABackslashStayOnThePortal) {
  for (std::string target : {"/_/7\\", "//\\evil.example/", "/\\evil.example/./"}) {
    http::Decision d = Decide("GET", target, {kSignedIn});
    ASSERT_EQ(d.kind, http::Decision::Kind::Respond) << target;
    EXPECT_EQ(d.response.status, 301) << target;
    const std::string location = FieldOf(d.response, "Location");
    EXPECT_EQ(location.find('\\'), std::string::npos) << target << " -> " << location;
    // Two leading slashes start an address that keeps the scheme but names a new host, so
    // //\evil.example/ has to lose one of them as well as its backslash.
    EXPECT_FALSE(location.starts_with("//")) << target << " -> " << location;
  }
  EXPECT_EQ(Send("GET", "/public/..\\/js/portal.js").status, 404);  // a dot segment, not a way up
}

}  // namespace
}  // namespace tessivar::web
