/*
 * Sends requests to a web server built over in-memory fakes and checks the answer together with
 * the log lines and the changes left in the store and the queue. Decide stops after routing and
 * shows what is settled from the request head; Send carries on through the handler to the finished
 * response. A server works on the store it was built with, so a test that swaps repo or needs
 * another configuration calls Build again. The lock and status markers are global to the process,
 * and the fixture's TearDown puts them back to zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "process/build_stamps.hpp"
#include "server_fixture.hpp"
#include "service/errors.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"
#include "web/notices.hpp"

namespace tessivar::web {
namespace {

using testing::Env;
using testing::FieldOf;
using testing::kSignedIn;
using testing::LogCapture;

// Builds the Set-Cookie value expected for a notice. The path is named where the answering request
// lies deeper than the start page: without it a browser would keep a cookie set by
// /environments/7/delete for /environments/7 and below, and not send it to /. A launch posts to
// /environments, whose default cookie path is / already.
std::string Notice(std::string_view text, std::string_view path = {}) {
  std::string v = "msg=\"" + std::string(text) + "\"";
  if (!path.empty()) v += "; Path=" + std::string(path);
  return v + "; HttpOnly; SameSite=Lax";
}

class ServerTest : public testing::ServerFixture {};

TEST_F(ServerTest, PingAnswersEveryMethodWithoutSignInRightAway) {
  for (std::string method : {"GET", "POST", "DELETE", "PATCH", "HEAD", "OPTIONS"}) {
    // Respond means the answer is complete at routing, so /ping does not need a worker to be free.
    http::Decision d = Decide(method, "/ping");
    ASSERT_EQ(d.kind, http::Decision::Kind::Respond) << method;
    EXPECT_EQ(d.response.status, 200);
    EXPECT_EQ(d.response.body, "OK\n");
  }
}

TEST_F(ServerTest, SignInAndSignOutThroughTheCookie) {
  http::Response r = Send("GET", "/");
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.body.empty());

  // The name in the cookie makes no difference: sign-in hands out the whitelist's one user,
  // replacing whatever was there.
  r = Send("GET", "/login", {{"Cookie", "user=someone-else"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(FieldOf(r, "Location"), "/");
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), "user=anonymous; HttpOnly; SameSite=Lax");

  r = Send("GET", "/", {kSignedIn});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<!DOCTYPE html>"), std::string::npos);

  r = Send("GET", "/logout", {kSignedIn});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), "user=; Max-Age=0; HttpOnly; SameSite=Lax");
  LogCapture log;
  EXPECT_EQ(Send("GET", "/", {{"Cookie", "user="}}).status, 403);
  EXPECT_TRUE(log.Has("WARN", "denied authentication", "user=\"\""));
  EXPECT_EQ(Send("GET", "/logout").status, 403);  // the wrapper refuses before Logout runs
}

// The two 301 answers come without a cookie because the redirect to the final slash is settled
// before sign-in: /_/1 gives 301, /_/1/ gives 403.
TEST_F(ServerTest, OpenAndSignedInRoutes) {
  struct Case {
    std::string target;
    int without_cookie;
  } cases[] = {
      {"/", 403},          {"/foo", 403},           {"/saml/slo", 403},  // no SAML route here
      {"/environments", 403}, {"/environments/1", 403}, {"/environments/1/delete", 403},
      {"/_/1/", 403},      {"/logout", 403},        {"/metrics", 200},
      {"/ping", 200},      {"/public/css/portal.css", 200}, {"/public/nope.css", 404},
      {"/login", 303},     {"/_/1", 301},           {"/public", 301},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Send("GET", c.target).status, c.without_cookie) << c.target;
  }
  EXPECT_EQ(Send("GET", "/foo", {kSignedIn}).status, 200);  // every other path is the start page
  EXPECT_EQ(FieldOf(Send("GET", "/_/7?x=1"), "Location"), "/_/7/?x=1");
}

// A refused request is answered from its head, so no handler sees it. Among these cases just the
// signed-in POST to /environments, the launch form, has its body read; PUT on the same path
// reaches a handler without one.
TEST_F(ServerTest, SignInAndBodiesAreDecidedFromTheHead) {
  using Kind = http::Decision::Kind;
  const struct {
    std::string method, target;
    bool signed_in;
    Kind kind;
    int status;      // for Respond
    bool read_body;  // for Handle
  } cases[] = {
      {"POST", "/environments", false, Kind::Respond, 403, false},
      {"POST", "/environments/1/delete", false, Kind::Respond, 403, false},
      {"POST", "/logout", false, Kind::Respond, 403, false},
      {"PUT", "/anything", false, Kind::Respond, 403, false},
      {"POST", "/environments", true, Kind::Handle, 0, true},
      {"PUT", "/environments", true, Kind::Handle, 0, false},
      {"POST", "/environments/1/delete", true, Kind::Handle, 0, false},
      {"POST", "/", true, Kind::Handle, 0, false},
      {"POST", "/metrics", false, Kind::Handle, 0, false},
      {"POST", "/login", false, Kind::Handle, 0, false},
  };
  for (const auto& c : cases) {
    std::vector<http::Field> headers;
    if (c.signed_in) headers.push_back(kSignedIn);
    const http::Decision d = Decide(c.method, c.target, headers);
    const std::string what = c.method + " " + c.target + (c.signed_in ? " signed in" : "");
    ASSERT_EQ(d.kind, c.kind) << what;
    if (c.kind == Kind::Respond) {
      EXPECT_EQ(d.response.status, c.status) << what;
    } else {
      EXPECT_EQ(d.read_body, c.read_body) << what;
    }
  }
}

TEST_F(ServerTest, StartUpLogNamesTheImplementations) {
  // The lines are logged while a server is being built, so the threshold has to drop before Build,
  // and a second Build is needed because SetUp made the first server before the capture began.
  log::SetThreshold(log::Level::Debug);
  LogCapture log;
  Build();
  log::SetThreshold(log::Level::Info);
  EXPECT_TRUE(log.Has("DEBUG", "configured server with adapters",
                      "authentication=Whitelist manager=FakeManager queue=FIFO repository=FakeRepository"))
      << log.Text();
  EXPECT_TRUE(log.Has("DEBUG", "registering routes for Whitelist authentication"));
}

TEST_F(ServerTest, ListingShowsTheUsersActiveEnvironmentsAsText) {
  http::Response r = Send("GET", "/environments", {kSignedIn});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  // Of these four records the listing keeps 3 and 6: 4 belongs to another user and 5 is killed,
  // while a launch still waiting in the queue counts as active.
  repo->Create(Env(3, "anonymous", "running", "jupyter/scipy", "tiny"));
  repo->Create(Env(4, "other", "running"));
  repo->Create(Env(5, "anonymous", "killed"));
  repo->Create(Env(6, "anonymous", "enqueued", "jupyter/r", "small"));
  r = Send("GET", "/environments", {kSignedIn});
  EXPECT_EQ(r.body,
            "[{3 anonymous jupyter/scipy running 2024-03-05 06:22:26.5 +0000 UTC tiny} "
            "{6 anonymous jupyter/r enqueued 2024-03-05 06:22:26.5 +0000 UTC small}]");
  EXPECT_TRUE(FieldOf(r, "Content-Type").empty());  // the server derives it
}

TEST_F(ServerTest, UnsupportedMethodsAnswer501) {
  // Methods are compared with their case, so lower-case get is as unsupported as PATCH; HEAD is
  // not treated as GET either.
  for (std::string method : {"DELETE", "PUT", "HEAD", "get", "PATCH"}) {
    EXPECT_EQ(Send(method, "/environments", {kSignedIn}).status, 501) << method;
    EXPECT_EQ(Send(method, "/environments/1", {kSignedIn}).status, 501) << method;
  }
}

// The cases also fix the order of the checks. A bad escape while locked gives the parse notice, so
// the form is read before the lock is looked at; three running environments put the user at the
// limit, yet with the store at capacity the capacity notice wins.
TEST_F(ServerTest, LaunchAnswersEveryCaseWithARedirectAndItsNotice) {
  const std::string valid = "flavor=jupyter%2Fscipy&allocation=tiny";
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    bool locked;
    // Preloaded through the constructor of the fake store, which does not count them in creates().
    domain::Environments existing;
    std::string notice;  // "" = none
    int creates;         // records the request adds to the store
    std::string level, log;
  } cases[] = {
      {"valid", valid, "application/x-www-form-urlencoded", false, {}, "", 1, "INFO",
       "enqueued request to launch new environment"},
      {"locked", valid, "application/x-www-form-urlencoded", true, {}, std::string(NoticeLocked), 0, "INFO",
       "Declined environment request due to global lock"},
      {"bad escape, even while locked", "flavor=%zz&allocation=tiny", "application/x-www-form-urlencoded", true, {},
       std::string(NoticeParseError), 0, "ERROR", "there was an error parsing the form to launch an environment"},
      {"bad content type", valid, "text/plain; =x", false, {}, std::string(NoticeParseError), 0, "ERROR",
       "there was an error parsing the form to launch an environment"},
      {"unknown flavor", "flavor=jupyter%2FSciPy&allocation=tiny", "application/x-www-form-urlencoded", false, {},
       std::string(NoticeUnexpected), 0, "WARN", "there was an unexpected error in the request to launch a new environment"},
      {"no allocation", "flavor=jupyter%2Fscipy", "application/x-www-form-urlencoded", false, {},
       std::string(NoticeUnexpected), 0, "WARN", "there was an unexpected error in the request to launch a new environment"},
      {"allocation with a blank", "flavor=jupyter%2Fscipy&allocation=tiny+", "application/x-www-form-urlencoded", false,
       {}, std::string(NoticeUnexpected), 0, "WARN", "there was an unexpected error in the request to launch a new environment"},
      {"fields only in the query", "", "application/x-www-form-urlencoded", false, {}, std::string(NoticeUnexpected), 0,
       "WARN", "there was an unexpected error in the request to launch a new environment"},
      {"multipart body", valid, "multipart/form-data; boundary=x", false, {}, std::string(NoticeUnexpected), 0, "WARN",
       "there was an unexpected error in the request to launch a new environment"},
      {"per-user limit", valid, "application/x-www-form-urlencoded", false,
       {Env(1, "anonymous", "running"), Env(2, "anonymous", "creating"), Env(3, "anonymous", "expunged")},
       std::string(NoticePerUserLimit), 0, "INFO", "maximum limit for user reached"},
      {"capacity before the user's limit", valid, "application/x-www-form-urlencoded", false,
       {Env(1, "anonymous", "running"), Env(2, "anonymous", "running"), Env(3, "anonymous", "running"),
        Env(4, "b", "running"), Env(5, "c", "deleting")},
       std::string(NoticeCapacity), 0, "WARN", "maximum capacity reached"},
  };
  for (const auto& c : cases) {
    // Each case gets its own store, and Build then makes a server over it with an empty queue, so
    // the counts below belong to this request alone.
    repo = std::make_unique<fakes::FakeRepository>(c.existing);
    Build();
    // Stored for unlocked cases too, which clears the lock a previous case set.
    process::GLOBAL_LOCK.store(c.locked ? 1 : 0);
    LogCapture log;
    std::vector<http::Field> headers = {kSignedIn, {"Content-Type", c.content_type}};
    // The query case puts the fields in the URL and sends an empty body, showing that the form is
    // read from the body alone. It is picked by its name, so renaming it in the table changes the
    // request.
    http::Response r = Send("POST", c.name == "fields only in the query" ? "/environments?" + valid : "/environments",
                            headers, c.body);
    EXPECT_EQ(r.status, 303) << c.name;
    EXPECT_EQ(FieldOf(r, "Location"), "/") << c.name;
    EXPECT_TRUE(r.body.empty()) << c.name;  // a POST's redirect carries no page
    EXPECT_EQ(FieldOf(r, "Set-Cookie"), c.notice.empty() ? "" : Notice(c.notice)) << c.name;
    EXPECT_EQ(repo->creates(), c.creates) << c.name;
    // A stored launch must be queued exactly once and a refused one not at all, hence the same
    // number as creates.
    EXPECT_EQ(queue->Len(), static_cast<std::size_t>(c.creates)) << c.name;
    EXPECT_TRUE(log.Has(c.level, c.log)) << c.name << "\n" << log.Text();
  }
}

// A back end that runs jobs under each user's own account refuses a user without one: the launch
// leaves its notice, and nothing is stored or queued.
TEST_F(ServerTest, ALaunchForAUserTheBackEndCannotServeGetsTheNoAccountNotice) {
  // The request below is the valid one of the previous test, so the refusal can come from the back
  // end's answer about the user alone.
  manager.RefuseUser("anonymous");
  LogCapture log;
  http::Response r = Send("POST", "/environments", {kSignedIn, {"Content-Type", "application/x-www-form-urlencoded"}},
                          "flavor=jupyter%2Fscipy&allocation=tiny");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), Notice(NoticeNoAccount));
  // Zero creates shows that the user is refused before a record is stored, so there is nothing to
  // take back.
  EXPECT_EQ(repo->creates(), 0);
  EXPECT_EQ(queue->Len(), 0u);
  EXPECT_TRUE(log.Has("WARN", "no local account for the user, launch refused", "user=anonymous")) << log.Text();
}

// The id is read as a signed whole number after decoding: +7 is 7, while 7.0 and %207, a blank and
// a 7, are refused with 400. A number too large is logged as the largest signed 64-bit value,
// 9223372036854775807, and refused too. k=status asks for the status alone, an empty k counts as
// none, and k=state gives 400.
TEST_F(ServerTest, InspectingOneEnvironment) {
  repo->Create(Env(7, "anonymous", "running"));
  repo->Create(Env(8, "other", "running"));
  repo->Create(Env(9, "anonymous", "killed"));
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string level, log, pair;
  } cases[] = {
      {"/environments/7?k=status", 200, "running", "", "", ""},
      {"/environments/7", 200, "{7 anonymous jupyter/scipy running 2024-03-05 06:22:26.5 +0000 UTC small}", "", "", ""},
      {"/environments/7?k=", 200, "{7 anonymous jupyter/scipy running 2024-03-05 06:22:26.5 +0000 UTC small}", "", "", ""},
      {"/environments/+7?k=status", 200, "running", "", "", ""},
      {"/environments/9?k=status", 200, "killed", "", "", ""},  // killed, but still the user's
      {"/environments/7?k=state", 400, "", "", "", ""},
      {"/environments/8", 403, "", "WARN", "denied user request for environment", "environment=8"},
      {"/environments/1000", 403, "", "WARN", "denied user request for environment", "environment=1000"},
      {"/environments/seven", 400, "", "WARN", "requested id value not a number", "id=0"},
      {"/environments/7.0", 400, "", "WARN", "requested id value not a number", "id=0"},
      {"/environments/99999999999999999999", 400, "", "WARN", "requested id value not a number",
       "id=9223372036854775807"},
      {"/environments/%207", 400, "", "WARN", "requested id value not a number", "id=0"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    http::Response r = Send("GET", c.target, {kSignedIn});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.level, c.log, c.pair)) << c.target << "\n" << log.Text();
    }
  }
}

TEST_F(ServerTest, DeletingAnEnvironment) {
  repo->Create(Env(7, "anonymous", "running"));
  repo->Create(Env(8, "other", "running"));
  // Any method deletes.
  http::Response r = Send("DELETE", "/environments/7/delete", {kSignedIn});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(FieldOf(r, "Location"), "/");
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), "");
  // Deleting does not remove the record at once: it is marked expunged, and one entry goes into
  // the queue for the back end to act on.
  EXPECT_EQ(repo->Get(7).value.Status.Text(), "expunged");
  EXPECT_EQ(queue->Len(), 1u);

  // The second request finds the environment expunged already, so it leaves a notice and must not
  // queue the removal again.
  r = Send("POST", "/environments/7/delete", {kSignedIn});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), Notice(NoticeAlreadyDeleted, "/"));
  EXPECT_EQ(queue->Len(), 1u);

  EXPECT_EQ(Send("GET", "/environments/8/delete", {kSignedIn}).status, 403);
  EXPECT_EQ(repo->Get(8).value.Status.Text(), "running");
  EXPECT_EQ(Send("GET", "/environments/404/delete", {kSignedIn}).status, 403);
  EXPECT_EQ(Send("GET", "/environments/abc/delete", {kSignedIn}).status, 400);
  // Sign-in is checked before the id is parsed, so without a cookie the bad id gives 403 instead
  // of 400.
  EXPECT_EQ(Send("GET", "/environments/abc/delete").status, 403);
}

// A store whose file cannot be written: either it already knows (every save fails) or it finds
// out with the next change.
class UnsavableRepository final : public fakes::FakeRepository {
 public:
  bool known = false;        // SaveFailure reports the fault before any change
  bool next_fails = false;   // the next change's save fails
  // An empty Error means no fault. This one answers for the store as a whole, the next for the
  // save of one environment's change.
  Error SaveFailure() const override { return known ? Error("disk full") : Error(); }
  Error SaveFailureOf(std::int64_t) const override { return next_fails ? Error("disk full") : Error(); }
};

TEST_F(ServerTest, ChangesTheStateFileDidNotTakeAreAnsweredWithANotice) {
  auto unsavable = std::make_unique<UnsavableRepository>();
  // Keeps a handle of the derived type, because repo holds the object as a plain FakeRepository
  // once it is moved in; the object itself stays put, so the reference remains good.
  UnsavableRepository& store = *unsavable;
  repo = std::move(unsavable);
  repo->Create(Env(7, "anonymous", "running"));
  Build();

  store.known = true;
  http::Response r = PostForm("flavor=jupyter%2Fscipy&allocation=tiny");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), Notice(NoticeStateUnwritable));
  // The one create is environment 7 from the set-up above.
  EXPECT_EQ(repo->creates(), 1) << "nothing stored";

  store.known = false;
  // Now the fault shows with the change itself, which must then leave no trace: the user is left
  // with environment 7 alone, and the delete below leaves 7 running.
  store.next_fails = true;
  r = PostForm("flavor=jupyter%2Fscipy&allocation=tiny");
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), Notice(NoticeLaunchNotSaved));
  EXPECT_EQ(repo->GetUser("anonymous").size(), 1u) << "the unsaved launch is not the user's";

  r = Send("GET", "/environments/7/delete", {kSignedIn});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), Notice(NoticeDeleteNotSaved, "/"));
  EXPECT_EQ(repo->Get(7).value.Status.Text(), "running");
  EXPECT_EQ(queue->Len(), 0u) << "nothing reaches the back end";
}

// The relay could not reach an environment's server: the back end is asked once per environment
// (off the calling thread), and only a stopped one is removed.
TEST_F(ServerTest, AnUnreachableEnvironmentIsRemovedOnlyWhenTheBackEndSaysItStopped) {
  repo->Create(Env(7, "anonymous", "running"));
  repo->Create(Env(8, "anonymous", "running"));
  manager.SetRoute(7, {"http", "127.0.0.1", "40007"});
  manager.SetRoute(8, {"http", "127.0.0.1", "40008"});
  manager.SetCurrentStatus(7, "killed");
  manager.SetCurrentStatus(8, "running");

  server->RelayTargetUnreachable("/_/7/", "127.0.0.1", "40099");  // not its route: ignored
  server->RelayTargetUnreachable("/_/seven/", "127.0.0.1", "40007");
  server->RelayTargetUnreachable("/_/8/api/kernels", "127.0.0.1", "40008");
  server->RelayTargetUnreachable("/_/7/lab?x=1", "127.0.0.1", "40007");
  server->RelayTargetUnreachable("/_/7/again", "127.0.0.1", "40007");  // asked about already

  // The back end is asked on another thread, so the test polls up to 500 times at 10 ms, about
  // five seconds, and stops as soon as something is queued.
  for (int i = 0; i < 500 && queue->Len() == 0; ++i) {  // queued once the store shows "expunged"
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(repo->Get(7).value.Status.Text(), "expunged");
  ASSERT_EQ(queue->Len(), 1u);
  EXPECT_EQ(queue->Dequeue().ID, 7);
  EXPECT_EQ(repo->Get(8).value.Status.Text(), "running");
  // One question each for 7 and 8; the two ignored reports and the repeated one add none.
  EXPECT_EQ(manager.current_calls(), 2);
}

TEST_F(ServerTest, RelayOnlyToTheUsersRunningEnvironmentsWithARoute) {
  repo->Create(Env(7, "anonymous", "running"));
  repo->Create(Env(8, "other", "running"));
  repo->Create(Env(9, "anonymous", "creating"));
  repo->Create(Env(10, "anonymous", "running"));  // no route: the back end lost it
  manager.SetRoute(7, {"http", "127.0.0.1", "40007"});
  manager.SetRoute(8, {"http", "127.0.0.1", "40008"});
  manager.SetRoute(9, {"http", "127.0.0.1", "40009"});

  http::Decision d = Decide("GET", "/_/7/lab/tree?x=1", {kSignedIn});
  ASSERT_EQ(d.kind, http::Decision::Kind::Relay);
  EXPECT_EQ(d.relay_host, "127.0.0.1");
  EXPECT_EQ(d.relay_port, "40007");
  EXPECT_EQ(Decide("POST", "/_/7/api/kernels", {kSignedIn}).kind, http::Decision::Kind::Relay);

  // An environment of another user and one that does not exist give the same 403, but the user's
  // own that is not running leads back to the start page with a notice. /_/7 lacks the final slash
  // and is redirected to /_/7/ instead of being relayed.
  struct Case {
    std::string target;
    std::vector<http::Field> headers;
    int status;
    std::string cookie;
    std::string level, log;
  } cases[] = {
      {"/_/7/", {}, 403, "", "WARN", "missing user cookie in authentication"},
      {"/_/8/", {kSignedIn}, 403, "", "WARN", "denied user request for environment"},
      {"/_/11/", {kSignedIn}, 403, "", "WARN", "denied user request for environment"},
      {"/_/seven/", {kSignedIn}, 400, "", "", ""},
      {"/_/9/lab", {kSignedIn}, 303, Notice(NoticeNotRunning, "/"), "ERROR",
       "denied proxy request for user due to non-running status"},
      {"/_/10/", {kSignedIn}, 500, "", "ERROR", "Tried to fetch route for verified environment but none was found"},
      {"/_/7", {kSignedIn}, 301, "", "", ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    d = Decide("GET", c.target, c.headers);
    ASSERT_EQ(d.kind, http::Decision::Kind::Respond) << c.target;
    EXPECT_EQ(d.response.status, c.status) << c.target;
    EXPECT_EQ(FieldOf(d.response, "Set-Cookie"), c.cookie) << c.target;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.level, c.log)) << c.target << "\n" << log.Text();
    }
  }
  EXPECT_TRUE(Decide("GET", "/_/9/", {kSignedIn}).response.headers.size() >= 2);
  // Relayed requests are decided on the I/O thread: one that reached a worker all the same (with
  // its route's number) is refused there and never relayed.
  http::Request stray;
  stray.method = "GET";
  stray.target = "/_/7/";
  stray.headers = {kSignedIn};
  http::Routed routed;
  // The number is taken from a real decision, so the test does not depend on the order of
  // registration; the check that follows makes sure it names a route.
  routed.route = Decide("GET", "/_/7/", {kSignedIn}).routed.route;
  ASSERT_GE(routed.route, 0);
  auto reply = std::make_shared<testing::SyncReply>();
  server->HandleLater(std::move(stray), std::move(routed), reply);
  ASSERT_TRUE(reply->Answer());
  EXPECT_EQ(reply->Answer()->status, 502);
}

TEST_F(ServerTest, StartPageShowsTheNoticeOnceAndRendersEverythingInert) {
  // Flavor and allocation both hold markup, the allocation starting with a quote and a bracket
  // that would close an attribute it was printed in unescaped.
  repo->Create(Env(7, "anonymous", "running", "<script>alert(\"flavor\")</script>", "tiny\"><img src=x onerror=alert(1)>"));
  repo->Create(Env(8, "anonymous", "killed"));
  // The notice comes from a cookie the client can fill at will, so it has to be escaped like
  // stored data.
  http::Response r = Send("GET", "/", {{"Cookie", "user=anonymous; msg=\"<script>alert('notice')</script>\""}});
  ASSERT_EQ(r.status, 200);
  // Showing the notice also deletes its cookie, which is why the next plain request, sent without
  // msg as a browser would then do, has none to show.
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), "msg=; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<img src=x"), std::string::npos) << r.body;
  // The absence checks above would pass if the text were dropped altogether, so these look for it
  // in escaped form.
  EXPECT_NE(r.body.find("&lt;script&gt;alert(&#39;notice&#39;)&lt;/script&gt;"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("&lt;script&gt;alert(&quot;flavor&quot;)&lt;/script&gt;"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("id=\"environment-7\""), std::string::npos);
  EXPECT_EQ(r.body.find("id=\"environment-8\""), std::string::npos);  // killed ones are not listed
  EXPECT_NE(r.body.find("href=\"/_/7/\""), std::string::npos);

  r = Send("GET", "/", {kSignedIn});
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), "");
  EXPECT_EQ(r.body.find("id=\"notice\""), std::string::npos);
}

TEST_F(ServerTest, StartPageReflectsTheMarkersLimitAndBuild) {
  domain::Configuration config;
  config.MaxPerUserLimit = 4;
  Build(config);
  http::Response r = Send("GET", "/", {kSignedIn});
  EXPECT_EQ(r.body.find("id=\"status-banner\""), std::string::npos);
  EXPECT_EQ(r.body.find("id=\"locked\""), std::string::npos);
  EXPECT_NE(r.body.find("<strong id=\"limit\">4</strong>"), std::string::npos);
  EXPECT_NE(r.body.find(std::string(process::TESSIVAR_VERSION)), std::string::npos);
  EXPECT_NE(r.body.find("value=\"jupyter/scipy\""), std::string::npos);
  EXPECT_NE(r.body.find("value=\"small\""), std::string::npos);
  EXPECT_NE(r.body.find("id=\"no-environments\""), std::string::npos);

  // The markers are set after the server was built and show on the next page, so they must be read
  // for each request.
  process::GLOBAL_LOCK.store(1);
  process::GLOBAL_STATUS.store(1);
  r = Send("GET", "/", {kSignedIn});
  EXPECT_NE(r.body.find("id=\"status-banner\""), std::string::npos);
  EXPECT_NE(r.body.find("id=\"locked\""), std::string::npos);
  // The lock does more than show a message: the launch button is disabled. A launch posted all the
  // same is still declined by the server, as the launch cases check.
  EXPECT_NE(r.body.find("<button type=\"submit\" id=\"launch-button\" disabled>"), std::string::npos);
}

TEST_F(ServerTest, MetricsAsPrometheusTextUnlessHTMLIsAskedForExactly) {
  repo->Create(Env(1, "a", "running"));
  repo->Create(Env(2, "a", "killed"));
  // Fractions are cut off, not rounded: 1.5 is printed as 1 core and 7.99 as 7 GB.
  manager.SetTotals({1.5f, 0.f, 7.99f, "", ""});
  const std::string build = "tessivar_build{built=\"" + std::string(process::TESSIVAR_BUILT) + "\",revision=\"" +
                            std::string(process::TESSIVAR_REV) + "\",version=\"" + std::string(process::TESSIVAR_VERSION) +
                            "\"} " + std::to_string(process::TESSIVAR_UPTIME.load()) + "\n";
  // None of these asks for HTML; the value has to be exactly true in lower case, as in the last
  // request.
  for (std::string header : {"", "TRUE", "1", "True"}) {
    std::vector<http::Field> headers;
    if (!header.empty()) headers.push_back({"X-HTML", header});
    http::Response r = Send("GET", "/metrics", headers);
    ASSERT_EQ(r.status, 200);
    const std::string head =
        "# HELP tessivar_queue_length current number of environments waiting in queue\n"
        "# TYPE tessivar_queue_length gauge\n"
        "tessivar_queue_length 0\n"
        "# HELP tessivar_environments total number of active environments\n";
    EXPECT_EQ(r.body.substr(0, head.size()), head) << header;
    EXPECT_NE(r.body.find("tessivar_environments{status=\"running\"} 1\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("tessivar_cpu_cores 1\n"), std::string::npos);
    EXPECT_NE(r.body.find("tessivar_memory_gb 7\n"), std::string::npos);
    EXPECT_NE(r.body.find("# TYPE tessivar_build counter\n" + build), std::string::npos) << r.body;
    // A metric with several samples has its HELP and TYPE lines once, before the first.
    const std::string removals = "# TYPE tessivar_removals_total counter\ntessivar_removals_total{reason=\"user\"} ";
    EXPECT_NE(r.body.find(removals), std::string::npos) << r.body;
    // The first and the last match being the same means a single match; the check above has
    // already ruled out none at all.
    EXPECT_EQ(r.body.find("# TYPE tessivar_removals_total"), r.body.rfind("# TYPE tessivar_removals_total"));
    EXPECT_NE(r.body.find("tessivar_removals_total{reason=\"back end\"} "), std::string::npos);
  }
  http::Response html = Send("GET", "/metrics", {{"x-html", "true"}});
  EXPECT_NE(html.body.find("<table class=\"metrics\""), std::string::npos);
  EXPECT_NE(html.body.find("<code>tessivar_gpus</code>"), std::string::npos);
}

TEST_F(ServerTest, SmallRoutes) {
  http::Response r = Send("GET", "/login");
  EXPECT_EQ(r.body, "<a href=\"/\">See Other</a>.\n");
  r = Send("POST", "/login");
  EXPECT_EQ(r.status, 303);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(Send("GET", "/public/").status, 200);  // a listing: the default data has no index.html
  // A malformed escape gives 400 even without a sign-in, since the target is refused before a
  // route is found for it.
  EXPECT_EQ(Send("GET", "/%zz").status, 400);
}

}  // namespace
}  // namespace tessivar::web
