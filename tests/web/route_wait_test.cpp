// A route the back end is still rebuilding makes the relay wait and ask again, rather than fail.
#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "testing/log_capture.hpp"

namespace tessivar::testing {
namespace {

using RouteWaitTest = ServerFixture;

TEST_F(RouteWaitTest, ARouteBeingRebuiltIsAskedForAgainAndAMissingOneFails) {
  repo->Create(Env(7, "anonymous", "running"));
  repo->Create(Env(8, "anonymous", "running"));
  manager.SetRoute(7, {"http", "127.0.0.1", "40007"});
  manager.SetRebuilding(7, 2);
  manager.SetRebuilding(8, 1);  // rebuilt, but no route came of it

  LogCapture log(log::Level::Debug);
  for (int ask = 0; ask < 2; ++ask) {
    http::Decision d = Decide("GET", "/_/7/lab", {kSignedIn});
    ASSERT_EQ(d.kind, http::Decision::Kind::RelayLater) << ask;
    // What the request gets should the wait end first: today's answer to a missing route.
    EXPECT_EQ(d.response.status, 500);
  }
  EXPECT_TRUE(log.Has("DEBUG", "route for environment being rebuilt, the request waits", "id=7"));
  EXPECT_FALSE(log.Has("ERROR", "Tried to fetch route for verified environment but none was found"));
  http::Decision found = Decide("GET", "/_/7/lab", {kSignedIn});
  ASSERT_EQ(found.kind, http::Decision::Kind::Relay);
  EXPECT_EQ(found.relay_port, "40007");

  EXPECT_EQ(Decide("GET", "/_/8/lab", {kSignedIn}).kind, http::Decision::Kind::RelayLater);
  http::Decision missing = Decide("GET", "/_/8/lab", {kSignedIn});
  ASSERT_EQ(missing.kind, http::Decision::Kind::Respond);
  EXPECT_EQ(missing.response.status, 500);
  EXPECT_TRUE(log.Has("ERROR", "Tried to fetch route for verified environment but none was found", "id=8"));
}

}  // namespace
}  // namespace tessivar::testing
