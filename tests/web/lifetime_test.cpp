// "Keep running", the relay's use stamps and what the start page shows of lifetimes.
#include <gtest/gtest.h>

#include <chrono>

#include "server_fixture.hpp"
#include "service/lifetime.hpp"
#include "testing/log_capture.hpp"
#include "web/notices.hpp"

namespace tessivar::web {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::FieldOf;
using testing::kSignedIn;
using testing::LogCapture;

// Runs requests against the fixture's server with lifetimes that the test owns. The server has
// none until Use is called, which one test relies on to check the behaviour without them. Expiries
// are set relative to the real clock.
class LifetimeTest : public testing::ServerFixture {
 protected:
  // May be called again within a test to switch settings. The assignment destroys the previous
  // object before the server is handed the new one, so no request may run in between.
  void Use(service::LifetimeSettings settings) {
    lifetimes = std::make_unique<service::Lifetimes>(settings);
    server->UseLifetimes(*lifetimes);
  }
  // An environment of ours that runs and expires `left` from now.
  domain::Environment Expiring(std::int64_t id, std::chrono::nanoseconds left, std::string user = "anonymous") {
    domain::Environment e = Env(id, std::move(user), "running");
    e.Expiry = Timestamp::Now().Add(left);
    return e;
  }
  std::unique_ptr<service::Lifetimes> lifetimes;
};

// Only the two limits vary between tests; the expiry stays at one hour. A longest lifetime of 0s
// means that no extension is offered.
service::LifetimeSettings Settings(std::chrono::nanoseconds idle, std::chrono::nanoseconds longest) {
  service::LifetimeSettings s;
  s.expiry = 1h;
  s.idle_stop = idle;
  s.max_lifetime = longest;
  return s;
}

TEST_F(LifetimeTest, KeepRunningIsSignedInOwnerCheckedSameSiteAndPostOnly) {
  Use(Settings(0s, 4h));
  repo->Create(Expiring(7, 5min));
  repo->Create(Expiring(8, 5min, "other"));
  const Timestamp theirs = repo->Get(8).value.Expiry;
  // Keeps standard error out of the test's output until the end of the scope, since refused
  // requests may log.
  LogCapture quiet;
  EXPECT_EQ(Send("POST", "/environments/7/extend").status, 403);  // not signed in
  EXPECT_EQ(Send("POST", "/environments/8/extend", {kSignedIn}).status, 403);
  // An unknown id gets the same 403 as someone else's environment, so the status doesn't tell
  // which ids exist. An id that isn't a number fails earlier, with 400.
  EXPECT_EQ(Send("POST", "/environments/404/extend", {kSignedIn}).status, 403);
  EXPECT_EQ(Send("POST", "/environments/seven/extend", {kSignedIn}).status, 400);
  EXPECT_EQ(Send("GET", "/environments/7/extend", {kSignedIn}).status, 501);
  EXPECT_EQ(Send("POST", "/environments/7/extend", {kSignedIn, {"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // Read after all the refusals. An OriginalExpiry that is still the zero timestamp shows that
  // none of them extended 7, and 8 is compared with the expiry saved at the start.
  const Timestamp before = repo->Get(7).value.Expiry;
  EXPECT_EQ(repo->Get(8).value.Expiry, theirs);
  EXPECT_EQ(repo->Get(7).value.OriginalExpiry, Timestamp{});

  http::Response r = Send("POST", "/environments/7/extend", {kSignedIn, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(FieldOf(r, "Location"), "/");
  EXPECT_NE(FieldOf(r, "Set-Cookie").find("keeps running: it now expires in "), std::string::npos)
      << FieldOf(r, "Set-Cookie");
  // The extension moves Expiry later and keeps the replaced value in OriginalExpiry, so the
  // five-minute expiry read above must turn up there unchanged.
  const domain::Environment after = repo->Get(7).value;
  EXPECT_TRUE(Before(before, after.Expiry));
  EXPECT_EQ(after.OriginalExpiry, before);
  EXPECT_EQ(after.Status.Text(), "running");
}

TEST_F(LifetimeTest, KeepRunningRefusalsLeaveANotice) {
  repo->Create(Expiring(7, 5min));
  repo->Create(Env(9, "anonymous", "expunged"));
  LogCapture quiet;
  // Without lifetimes, and with the default of no extension, nothing moves.
  EXPECT_NE(FieldOf(Send("POST", "/environments/7/extend", {kSignedIn}), "Set-Cookie").find(NoticeLongestLifetime),
            std::string::npos);
  Use(service::LifetimeSettings{});
  EXPECT_NE(FieldOf(Send("POST", "/environments/7/extend", {kSignedIn}), "Set-Cookie").find(NoticeLongestLifetime),
            std::string::npos);
  // Extensions are off here too, yet 9 gets the other notice: that an environment isn't running
  // takes precedence over the lifetime limit.
  EXPECT_NE(FieldOf(Send("POST", "/environments/9/extend", {kSignedIn}), "Set-Cookie").find(NoticeNotRunning),
            std::string::npos);
  EXPECT_EQ(repo->Get(7).value.OriginalExpiry, Timestamp{});
}

TEST_F(LifetimeTest, RelayedRequestsStampUseButTheStartPagesProbeDoesNot) {
  Use(Settings(30min, 0s));
  repo->Create(Expiring(7, 50min));
  manager.SetRoute(7, {"http", "127.0.0.1", "40007"});

  // The header alone marks the probe. The request is relayed and carries the environment's
  // activity clock, but leaves it unstamped, so an open start page doesn't keep an idle
  // environment alive.
  http::Decision probe = Decide("GET", "/_/7/", {kSignedIn, {std::string(ProbeHeader), "1"}});
  ASSERT_EQ(probe.kind, http::Decision::Kind::Relay);
  EXPECT_NE(probe.relay_activity, nullptr);  // a WebSocket through it would still count
  EXPECT_FALSE(lifetimes->Activity().Last(7).has_value());

  const std::int64_t before = Timestamp::Now().seconds;
  http::Decision use = Decide("GET", "/_/7/api/contents", {kSignedIn});
  ASSERT_EQ(use.kind, http::Decision::Kind::Relay);
  EXPECT_EQ(use.relay_activity, probe.relay_activity);  // one clock per environment
  ASSERT_TRUE(lifetimes->Activity().Last(7).has_value());
  // The second of slack lets the stamp come from a clock slightly behind: with before at 1000, a
  // stamp of 999 still passes.
  EXPECT_GE(*lifetimes->Activity().Last(7), before - 1);

  // Refused requests are no use.
  LogCapture quiet;
  // No environment 8 exists, so the request is refused and must neither carry a clock nor leave a
  // stamp.
  EXPECT_EQ(Decide("GET", "/_/8/", {kSignedIn}).relay_activity, nullptr);
  EXPECT_FALSE(lifetimes->Activity().Last(8).has_value());
}

TEST_F(LifetimeTest, StartPageWarnsWithReasonTimeAndButtonAndTellsWhyEnvironmentsWent) {
  Use(Settings(0s, 3h));
  repo->Create(Expiring(7, 5min));   // within the ten minutes' warning
  repo->Create(Expiring(8, 50min));  // not yet
  domain::Environment gone = Env(6, "anonymous", "killed");
  gone.Reason = "idle";
  repo->Create(gone);
  domain::Environment theirs = Env(5, "other", "killed");
  theirs.Reason = "user";
  repo->Create(theirs);

  const std::string page = Send("GET", "/", {kSignedIn}).body;
  EXPECT_NE(page.find("id=\"warning-7\""), std::string::npos) << page;
  EXPECT_NE(page.find("data-reason=\"expired\""), std::string::npos);
  EXPECT_NE(page.find("because its lifetime ends"), std::string::npos);
  EXPECT_NE(page.find("action=\"/environments/7/extend\""), std::string::npos);
  EXPECT_EQ(page.find("id=\"warning-8\""), std::string::npos);
  // Matches both attributes as one string, so their order and spacing in the page's markup matter
  // to this check.
  EXPECT_NE(page.find("id=\"stopped-6\" data-reason=\"idle\""), std::string::npos);
  EXPECT_NE(page.find("nobody used it for a while"), std::string::npos);
  EXPECT_EQ(page.find("stopped-5"), std::string::npos);  // someone else's

  // Without extensions the warning stays, but offers no button.
  Use(Settings(0s, 0s));
  const std::string plain = Send("GET", "/", {kSignedIn}).body;
  EXPECT_NE(plain.find("id=\"warning-7\""), std::string::npos);
  // Looks for the end of any extend form's action, not just 7's, so a button for another
  // environment would fail it too.
  EXPECT_EQ(plain.find("/extend\""), std::string::npos);
}

}  // namespace
}  // namespace tessivar::web
