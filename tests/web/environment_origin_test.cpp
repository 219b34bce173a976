// Environments on origins of their own: the portal hands "/_/N/" over to "N.<domain>" with a
// one-time ticket, and an environment's origin serves only that environment, only to its owner.
#include <gtest/gtest.h>

#include <algorithm>

#include "server_fixture.hpp"

namespace tessivar::testing {
namespace {

constexpr std::int64_t kNow = 1709619000;  // before the fixture's environments expire

std::string HeaderOf(const http::Response& r, std::string_view name) {
  for (const auto& f : r.headers) {
    if (f.name == name) return f.value;
  }
  return {};
}

class EnvironmentOriginTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    secrets::Key key;
    key.bytes.fill(9);
    web::EnvironmentDomain domain;
    std::string error;
    ASSERT_TRUE(web::ParseEnvironmentDomain("Envs.Test", domain, error)) << error;
    auto origins = std::make_unique<web::EnvironmentOrigins>(domain, key, false, std::chrono::seconds(0));
    origins->clock = [this] { return now; };
    server->ServeEnvironmentsOnOrigins(std::move(origins));
    repo->Create(Env(7, "anonymous", "running"));
    repo->Create(Env(8, "anonymous", "running"));
    repo->Create(Env(9, "someone-else", "running"));
    manager.SetRoute(7, {"http", "127.0.0.1", "40007"});
    manager.SetRoute(8, {"http", "127.0.0.1", "40008"});
    manager.SetRoute(9, {"http", "127.0.0.1", "40009"});
  }

  // The portal's answer to "Open": the ticket URL on the environment's origin.
  std::string TicketURL(const std::string& target) {
    http::Decision d = Decide("GET", target, {kSignedIn, {"Host", "portal.test:8000"}});
    EXPECT_EQ(d.kind, http::Decision::Kind::Respond);
    EXPECT_EQ(d.response.status, 303);
    return HeaderOf(d.response, "Location");
  }
  // Redeems a ticket URL on its origin; the cookie value it set ("" when none).
  std::string Enter(const std::string& url, int want_status = 303, std::string want_location = {}) {
    EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
    const std::size_t path_at = url.find('/', 7);
    const std::string host = url.substr(7, path_at - 7);
    http::Decision d = Decide("GET", url.substr(path_at), {{"Host", host}});
    EXPECT_EQ(d.kind, http::Decision::Kind::Respond);
    EXPECT_EQ(d.response.status, want_status) << url << "\n" << d.response.body;
    if (!want_location.empty()) {
      EXPECT_EQ(HeaderOf(d.response, "Location"), want_location);
    }
    const std::string cookie = HeaderOf(d.response, "Set-Cookie");
    if (cookie.empty()) return {};
    EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Lax"), std::string::npos) << cookie;
    return cookie.substr(0, cookie.find(';'));  // "env_session=..."
  }
  http::Decision OnOrigin(std::int64_t id, const std::string& method, const std::string& target,
                          std::vector<http::Field> headers = {}) {
    headers.push_back({"Host", std::to_string(id) + ".envs.test:8000"});
    return Decide(method, target, std::move(headers));
  }

  std::int64_t now = kNow;
};

TEST_F(EnvironmentOriginTest, OpenLandsOnTheEnvironmentsOwnOriginWithACookieForItAlone) {
  const std::string url = TicketURL("/_/7/tree?dir=x");
  ASSERT_EQ(url.rfind("http://7.envs.test:8000/enter?ticket=", 0), 0u) << url;
  const std::string cookie = Enter(url, 303, "/_/7/tree?dir=x");
  ASSERT_FALSE(cookie.empty());

  http::Decision relayed = OnOrigin(7, "GET", "/_/7/tree?dir=x", {{"Cookie", cookie}});
  ASSERT_EQ(relayed.kind, http::Decision::Kind::Relay);
  EXPECT_EQ(relayed.relay_port, "40007");
  // Writes of the environment's own pages pass; those of a sibling origin (another environment's
  // page) are refused like any other site's.
  EXPECT_EQ(OnOrigin(7, "POST", "/_/7/api/kernels", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}).kind,
            http::Decision::Kind::Relay);
  EXPECT_EQ(OnOrigin(7, "POST", "/_/7/api/kernels", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}).response.status,
            403);

  struct Case {
    const char* what;
    std::int64_t origin;
    std::string target;
    std::vector<http::Field> headers;
    int status;
  };
  const Case refused[] = {
      {"no cookie", 7, "/_/7/tree", {}, 403},
      {"the portal's sign-in is no key here", 7, "/_/7/tree", {kSignedIn}, 403},
      {"7's cookie on 8's origin", 8, "/_/8/tree", {{"Cookie", cookie}}, 403},
      {"another environment's path on 7's origin", 7, "/_/8/tree", {{"Cookie", cookie}}, 404},
      {"the start page", 7, "/", {{"Cookie", cookie}, kSignedIn}, 404},
      {"the API", 7, "/environments", {{"Cookie", cookie}, kSignedIn}, 404},
      {"a deletion", 7, "/environments/7/delete", {{"Cookie", cookie}, kSignedIn}, 404},
      {"the sign-in", 7, "/login", {}, 404},
      {"the sign-out", 7, "/logout", {kSignedIn}, 404},
      {"static files", 7, "/public/css/portal.css", {}, 404},
      {"the metrics", 7, "/metrics", {}, 404},
  };
  for (const Case& c : refused) {
    http::Decision d = OnOrigin(c.origin, "GET", c.target, c.headers);
    ASSERT_EQ(d.kind, http::Decision::Kind::Respond) << c.what;
    EXPECT_EQ(d.response.status, c.status) << c.what;
    EXPECT_EQ(HeaderOf(d.response, "Set-Cookie"), "") << c.what;
  }
  // A name under the domain that is no environment's gets nothing either.
  EXPECT_EQ(Decide("GET", "/", {{"Host", "www.envs.test"}, kSignedIn}).response.status, 404);
  EXPECT_EQ(Decide("GET", "/_/7/", {{"Host", "07.envs.test"}, {"Cookie", cookie}}).response.status, 404);
}

TEST_F(EnvironmentOriginTest, TicketsAreRefusedUsedTwiceExpiredOrForAnotherEnvironmentOrUser) {
  const std::string url = TicketURL("/_/7/");
  ASSERT_FALSE(Enter(url).empty());
  EXPECT_EQ(Enter(url, 403), "");  // used twice

  const std::string late = TicketURL("/_/7/");
  now += 31;
  EXPECT_EQ(Enter(late, 403), "");
  now = kNow;

  // A ticket for 7 brought to 8's origin.
  std::string moved = TicketURL("/_/7/");
  moved.replace(0, std::string("http://7").size(), "http://8");
  EXPECT_EQ(Enter(moved, 403), "");

  // A ticket for a user who does not own the environment (the portal never issues one, but a
  // ticket's user is checked against the store all the same).
  const std::string foreign =
      "http://7.envs.test:8000/enter?ticket=" + server->Origins()->tickets.Issue(7, "mallory", "/_/7/", kNow);
  EXPECT_EQ(Enter(foreign, 403), "");

  // Someone else's environment gets no ticket at all.
  http::Decision other = Decide("GET", "/_/9/", {kSignedIn, {"Host", "portal.test:8000"}});
  EXPECT_EQ(other.response.status, 403);
  EXPECT_EQ(HeaderOf(other.response, "Location"), "");
}

TEST_F(EnvironmentOriginTest, TheCookieEndsWithTheEnvironmentOrThePortalsSignIn) {
  const std::string seven = Enter(TicketURL("/_/7/"));
  const std::string eight = Enter(TicketURL("/_/8/"));
  ASSERT_EQ(OnOrigin(8, "GET", "/_/8/", {{"Cookie", eight}}).kind, http::Decision::Kind::Relay);
  // A cookie another environment's page set for the parent domain comes first: the right one
  // still opens the environment.
  EXPECT_EQ(OnOrigin(8, "GET", "/_/8/", {{"Cookie", seven + "; " + eight}}).kind, http::Decision::Kind::Relay);

  repo->Update(Env(8, "anonymous", "killed"));
  http::Decision gone = OnOrigin(8, "GET", "/_/8/", {{"Cookie", eight}});
  EXPECT_EQ(gone.response.status, 404);
  EXPECT_EQ(gone.response.body, "The environment isn't running.\n");
  EXPECT_EQ(HeaderOf(gone.response, "Set-Cookie"), "");

  // Signing out at the portal ends the environment's session too.
  ASSERT_EQ(OnOrigin(7, "GET", "/_/7/", {{"Cookie", seven}}).kind, http::Decision::Kind::Relay);
  EXPECT_EQ(Send("GET", "/logout", {kSignedIn, {"Host", "portal.test:8000"}}).status, 303);
  EXPECT_EQ(OnOrigin(7, "GET", "/_/7/", {{"Cookie", seven}}).response.status, 403);
}

TEST_F(EnvironmentOriginTest, ThePortalRelaysNothingButTheStartPagesProbe) {
  const std::vector<http::Field> portal = {kSignedIn, {"Host", "portal.test:8000"}};
  auto with = [&](std::vector<http::Field> more) {
    more.insert(more.end(), portal.begin(), portal.end());
    return more;
  };
  // The start page's script asks whether the server answers yet.
  EXPECT_EQ(Decide("GET", "/_/7/", with({{"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Mode", "cors"},
                                         {"Sec-Fetch-Site", "same-origin"}}))
                .kind,
            http::Decision::Kind::Relay);
  // Frames, scripts, workers, navigations and writes are not.
  EXPECT_EQ(Decide("GET", "/_/7/", with({{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Mode", "navigate"},
                                         {"Sec-Fetch-Site", "same-origin"}}))
                .response.status,
            303);
  EXPECT_EQ(Decide("GET", "/_/7/x.js", with({{"Sec-Fetch-Dest", "script"}, {"Sec-Fetch-Site", "same-origin"}}))
                .response.status,
            303);
  EXPECT_EQ(Decide("POST", "/_/7/api/kernels", portal).response.status, 403);
  EXPECT_EQ(Decide("GET", "/_/7/api/kernels/k/channels", with({{"Upgrade", "websocket"}})).response.status, 403);
  // The relay keeps the environments' cookie from them, like the portal's own.
  const auto names = web::PortalCookies().names;
  EXPECT_NE(std::find(names.begin(), names.end(), "env_session"), names.end());
}

TEST(EnvironmentDomain, ParsesNamesAndRefusesTheRest) {
  web::EnvironmentDomain d;
  std::string error;
  ASSERT_TRUE(web::ParseEnvironmentDomain("Envs.Example.org:8443", d, error));
  EXPECT_EQ(d.host, "envs.example.org");
  EXPECT_EQ(d.port, "8443");
  for (const char* bad : {"", "localhost", "*.envs.example", "envs..example", "-x.example", "envs.example:0",
                          "envs.example:99999", "envs.example/path", "http://envs.example"}) {
    EXPECT_FALSE(web::ParseEnvironmentDomain(bad, d, error)) << bad;
  }
  struct Case {
    const char* host;
    web::HostName::Kind kind;
    std::int64_t id;
  };
  using K = web::HostName::Kind;
  const Case cases[] = {{"12.envs.example.org", K::Environment, 12}, {"12.ENVS.example.org.:80", K::Environment, 12},
                        {"envs.example.org", K::Portal, 0},          {"portal.example.org", K::Portal, 0},
                        {"12.xenvs.example.org", K::Portal, 0},      {"[::1]:8000", K::Portal, 0},
                        {"012.envs.example.org", K::Other, 0},       {"-1.envs.example.org", K::Other, 0},
                        {"a.12.envs.example.org", K::Other, 0},      {"0.envs.example.org", K::Other, 0}};
  ASSERT_TRUE(web::ParseEnvironmentDomain("envs.example.org", d, error));
  for (const Case& c : cases) {
    const web::HostName h = web::ClassifyHost(c.host, d);
    EXPECT_EQ(h.kind, c.kind) << c.host;
    EXPECT_EQ(h.id, c.id) << c.host;
  }
}

}  // namespace
}  // namespace tessivar::testing
