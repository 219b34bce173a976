// GET /environments/{id}/progress: signed in and owner-checked like /environments/{id}, its JSON,
// and the launch metrics' text form (one help and type line per family).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server_fixture.hpp"
#include "service/launch_progress.hpp"

namespace tessivar::testing {
namespace {

using manager::Cause;
using manager::Phase;

// The fixture's server with a launch progress store attached, which the tests fill by calling
// Report themselves; the route and the metrics are then read through ordinary requests.
class ProgressAPITest : public ServerFixture {
 protected:
  // The base SetUp has to run first, since it creates the server that ShowProgressFrom is called
  // on. A test that called Build again would get a new server without this progress attached.
  void SetUp() override {
    ServerFixture::SetUp();
    server->ShowProgressFrom(progress);
  }
  // The hour is the lifetime that since is worked out from: an expiry of 06:22:26.5 less one hour
  // gives the 05:22:26.5 expected for the queued launch below.
  service::LaunchProgress progress{std::chrono::hours(1)};
};

TEST_F(ProgressAPITest, RefusedAsTheEnvironmentItselfIs) {
  repo->Create(Env(1, "anonymous", "creating"));
  repo->Create(Env(2, "someone", "creating"));
  struct Case {
    std::string method, target;
    bool signed_in;
    int status;
  };
  // A foreign environment and one that does not exist both give 403, so the answer does not tell
  // which ids are in use.
  const Case cases[] = {
      {"GET", "/environments/1/progress", false, 403},  // not signed in, as /environments/1
      {"GET", "/environments/2/progress", true, 403},   // another user's
      {"GET", "/environments/9/progress", true, 403},   // none
      {"GET", "/environments/one/progress", true, 400},
      {"POST", "/environments/1/progress", true, 501},
      {"GET", "/environments/1/progress", true, 200},
  };
  for (const auto& c : cases) {
    std::vector<http::Field> headers;
    if (c.signed_in) headers.push_back(kSignedIn);
    // Cuts the id out of the target: the leading /environments/ is 14 characters long, so
    // /environments/one/progress leaves one, and the plain route is asked about that same id.
    const int plain = Send(c.method, "/environments/" + c.target.substr(14, c.target.find("/progress") - 14),
                           headers).status;
    http::Response r = Send(c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The same answer the environment's own route gives (501 aside: that one answers GET only).
    if (c.method == "GET" && c.status != 200) {
      EXPECT_EQ(r.status, plain) << c.target;
    }
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("phase"), std::string::npos);
    }
  }
}

TEST_F(ProgressAPITest, AnswersThePhaseAsJSON) {
  // Nothing is reported for this launch, so its answer has to come from its stored record and
  // those of the launches ahead of it.
  auto queued = Env(3, "anonymous", "enqueued");
  repo->Create(Env(1, "someone", "enqueued"));
  repo->Create(queued);
  auto failed = Env(4, "anonymous", "creating");
  repo->Create(failed);
  // The time is the expected start: 1709620000 is 2024-03-05T06:26:40Z, the value checked below.
  progress.Report(failed, {Phase::Failed, "The swarm rejected the task: No such image: x:1", Cause::TaskRejected,
                           Timestamp{1709620000, 0, Timestamp::Zone::UTC, 0}});

  auto body = [&](std::int64_t id) {
    http::Response r = Send("GET", "/environments/" + std::to_string(id) + "/progress", {kSignedIn});
    EXPECT_EQ(r.status, 200);
    bool json = false;
    for (const auto& f : r.headers) json = json || (f.name == "Content-Type" && f.value == "application/json");
    EXPECT_TRUE(json);
    return boost::json::parse(r.body).as_object();
  };
  auto q = body(3);
  EXPECT_EQ(q.at("phase").as_string(), "queued");
  EXPECT_EQ(q.at("position").as_int64(), 2);  // someone else's launch is ahead
  EXPECT_EQ(q.at("since").as_string(), "2024-03-05T05:22:26.5Z");  // an hour before its expiry
  EXPECT_FALSE(q.contains("expected_start"));
  EXPECT_FALSE(q.contains("cause"));

  auto f = body(4);
  EXPECT_EQ(f.at("phase").as_string(), "failed");
  EXPECT_EQ(f.at("cause").as_string(), "task_rejected");
  EXPECT_EQ(f.at("detail").as_string(), "The swarm rejected the task: No such image: x:1");
  EXPECT_EQ(f.at("expected_start").as_string(), "2024-03-05T06:26:40Z");
  EXPECT_FALSE(f.contains("position"));
}

TEST_F(ProgressAPITest, LaunchMetricsFollowTheOthersWithOneHeaderPerFamily) {
  auto env = Env(1, "anonymous", "creating");
  repo->Create(env);
  progress.Report(env, {Phase::Failed, "No such image", Cause::ImageMissing, std::nullopt});
  http::Response r = Send("GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  // A missing build line would give npos, the largest offset, so the order check below fails on it
  // too.
  const auto build = r.body.find("tessivar_build{");
  const auto launches = r.body.find("# TYPE tessivar_launches_reached_total counter\n");
  ASSERT_NE(launches, std::string::npos) << r.body;
  EXPECT_LT(build, launches);
  EXPECT_NE(r.body.find("tessivar_launches_reached_total{phase=\"failed\"} 1\n"), std::string::npos);
  EXPECT_NE(r.body.find("tessivar_launch_failures_total{cause=\"image_missing\"} 1\n"), std::string::npos);
  // The launch failed before it ran, so the histogram is printed with zero counts rather than left
  // out.
  EXPECT_NE(r.body.find("# TYPE tessivar_launch_to_running_seconds histogram\n"
                        "tessivar_launch_to_running_seconds_bucket{le=\"5\"} 0\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("tessivar_launch_to_running_seconds_count 0\n"), std::string::npos);
  for (const char* family : {"tessivar_launches_reached_total", "tessivar_launch_failures_total",
                             "tessivar_launch_to_running_seconds"}) {
    // The trailing space keeps a family from matching another whose name merely begins with it.
    const std::string type = std::string("# TYPE ") + family + " ";
    const auto first = r.body.find(type);
    EXPECT_NE(first, std::string::npos) << family;
    EXPECT_EQ(r.body.find(type, first + 1), std::string::npos) << family << " has its type line twice";
  }
}

}  // namespace
}  // namespace tessivar::testing
