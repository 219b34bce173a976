// The launches' progress board and the readiness watch, on a fixed clock and in-memory fakes; the
// probe's socket handling against a real listening socket on this host.
#include "service/launch_progress.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "service/readiness_watch.hpp"
#include "service_test_support.hpp"
#include "testing/fake_manager.hpp"
#include "testing/fake_repository.hpp"

namespace tessivar::service {
namespace {

using manager::Cause;
using manager::Phase;
using manager::Progress;
using testing::At;
using testing::Record;

constexpr std::int64_t kLaunch = 1'700'000'000;  // the launch requests below, in seconds

struct Board {
  std::int64_t now = kLaunch;
  // Records expire an hour after their launch, so a launch's time is read back from its expiry.
  LaunchProgress progress{std::chrono::hours(1), [this] { return At(now); }};
  fakes::FakeRepository repo;

  domain::Environment Add(std::int64_t id, std::string status, std::int64_t launched = kLaunch) {
    auto env = Record(id, "anonymous", std::move(status), At(launched + 3600));
    repo.Create(env);
    return env;
  }
  ProgressView View(std::int64_t id) { return progress.Of(repo.Get(id).value, repo); }
  std::string Metric(const std::string& name, const std::string& label = {}) {
    Metrics metrics;
    progress.AppendMetrics(metrics);
    for (const auto& m : metrics) {
      if (m.Name != name) continue;
      if (!label.empty() && (!m.Tags || m.Tags->begin()->second != label)) continue;
      return m.Value;
    }
    return "absent";
  }
};

TEST(LaunchProgress, QueuedLaunchesCountTheirPlaceAmongThoseNoBackEndHasTaken) {
  Board b;
  auto first = b.Add(1, "enqueued");
  b.Add(2, "running");   // not waiting in the queue
  b.Add(3, "enqueued");
  b.Add(4, "enqueued");
  EXPECT_EQ(b.View(4).phase, "queued");
  EXPECT_EQ(b.View(4).position, 3);
  EXPECT_EQ(b.View(1).position, 1);
  EXPECT_EQ(b.View(4).since.seconds, kLaunch);  // the launch request, from the expiry

  // The back end took the first one; its stored status may still say "enqueued" for a moment.
  b.progress.Report(first, {Phase::Submitted, "", Cause::None, std::nullopt});
  EXPECT_EQ(b.View(4).position, 2);
  EXPECT_EQ(b.View(1).phase, "submitted");
  EXPECT_EQ(b.View(1).position, std::nullopt);
  EXPECT_EQ(b.View(1).detail, "Handed to the back end.");
}

TEST(LaunchProgress, PhasesWithoutAReportFollowTheStoredStatus) {
  Board b;
  struct Case {
    const char* status;
    const char* phase;
  };
  const Case cases[] = {{"creating", "submitted"}, {"running", "running"}, {"expunged", "removing"},
                        {"deleting", "removing"},  {"killed", "removed"}};
  std::int64_t id = 0;
  for (const auto& c : cases) {
    b.Add(++id, c.status);
    EXPECT_EQ(b.View(id).phase, c.phase) << c.status;
  }
}

TEST(LaunchProgress, ReportsMoveThePhaseAndItsSinceAndAFailureStays) {
  Board b;
  auto env = b.Add(7, "creating");
  b.now = kLaunch + 2;
  b.progress.Report(env, {Phase::Waiting, "Waiting for resources (Priority).", Cause::None, At(kLaunch + 600)});
  b.now = kLaunch + 5;
  // The same phase with new words keeps its since.
  b.progress.Report(env, {Phase::Waiting, "Waiting for resources (Resources).", Cause::None, At(kLaunch + 900)});
  auto view = b.View(7);
  EXPECT_EQ(view.phase, "waiting");
  EXPECT_EQ(view.detail, "Waiting for resources (Resources).");
  EXPECT_EQ(view.since.seconds, kLaunch + 2);
  EXPECT_EQ(view.expected_start->seconds, kLaunch + 900);

  // Words of an earlier phase (a swarm task taken off its wait onto a node) are shown, but the
  // phase reached stays, with its since.
  b.now = kLaunch + 8;
  b.progress.Report(env, {Phase::Submitted, "On a node, being prepared: preparing.", Cause::None, std::nullopt});
  view = b.View(7);
  EXPECT_EQ(view.phase, "waiting");
  EXPECT_EQ(view.detail, "On a node, being prepared: preparing.");
  EXPECT_EQ(view.since.seconds, kLaunch + 2);
  EXPECT_EQ(b.Metric("tessivar_launches_reached_total", "submitted"), "0");

  b.now = kLaunch + 30;
  b.progress.Report(env, {Phase::Starting, "", Cause::None, std::nullopt});
  b.now = kLaunch + 42;
  EXPECT_EQ(b.View(7).detail, "The environment has started; waiting for its server to answer. (12 s so far)");

  b.progress.Report(env, {Phase::Failed, "The environment exited with code 3.", Cause::ExitedBeforeServing,
                          std::nullopt});
  b.progress.Report(env, {Phase::Starting, "later words", Cause::None, std::nullopt});
  b.progress.MarkServing(7);
  view = b.View(7);
  EXPECT_EQ(view.phase, "failed");
  EXPECT_EQ(view.cause, "exited_before_serving");
  EXPECT_EQ(view.detail, "The environment exited with code 3.");
  // Still shown as failed (with its cause) while the record stays "creating", and once expunged.
  b.repo.Update(Record(7, "anonymous", "expunged"));
  EXPECT_EQ(b.View(7).phase, "failed");
}

TEST(LaunchProgress, MetricsCountPhasesReachedFailuresByCauseAndTheTimeToRunning) {
  Board b;
  auto fast = b.Add(1, "creating");
  auto slow = b.Add(2, "creating");
  auto broken = b.Add(3, "creating");
  for (const auto& env : {fast, slow, broken}) b.progress.Report(env, {Phase::Submitted, "", Cause::None, {}});
  b.progress.Report(fast, {Phase::Starting, "", Cause::None, {}});
  b.progress.Report(slow, {Phase::Starting, "", Cause::None, {}});
  b.progress.Report(broken, {Phase::Failed, "No such image: x", Cause::ImageMissing, {}});
  b.now = kLaunch + 4;
  b.progress.MarkServing(1);
  b.progress.MarkServing(1);  // counted once
  b.now = kLaunch + 95;
  b.progress.MarkServing(2);

  EXPECT_EQ(b.Metric("tessivar_launches_reached_total", "submitted"), "3");
  EXPECT_EQ(b.Metric("tessivar_launches_reached_total", "starting"), "2");
  EXPECT_EQ(b.Metric("tessivar_launches_reached_total", "running"), "2");
  EXPECT_EQ(b.Metric("tessivar_launches_reached_total", "failed"), "1");
  EXPECT_EQ(b.Metric("tessivar_launch_failures_total", "image_missing"), "1");
  EXPECT_EQ(b.Metric("tessivar_launch_failures_total", "out_of_memory"), "0");
  // Cumulative buckets: 4 s falls in le=5, 95 s in le=120.
  EXPECT_EQ(b.Metric("tessivar_launch_to_running_seconds_bucket", "5"), "1");
  EXPECT_EQ(b.Metric("tessivar_launch_to_running_seconds_bucket", "60"), "1");
  EXPECT_EQ(b.Metric("tessivar_launch_to_running_seconds_bucket", "120"), "2");
  EXPECT_EQ(b.Metric("tessivar_launch_to_running_seconds_bucket", "+Inf"), "2");
  EXPECT_EQ(b.Metric("tessivar_launch_to_running_seconds_sum"), "99");
  EXPECT_EQ(b.Metric("tessivar_launch_to_running_seconds_count"), "2");
}

// A back end whose workloads can be said to have stopped: CheckStarting reports the failure.
class CheckingManager final : public manager::Manager {
 public:
  fakes::FakeManager routes;
  std::vector<std::int64_t> checked;
  std::int64_t stopped = -1;

  void Create(domain::Environment, repository::Repository&) override {}
  domain::Resources GetTotalResources() override { return {}; }
  void Poll(queue::Queue<domain::Environment>&, repository::Repository&) override {}
  void Remove(domain::Environment, repository::Repository&) override {}
  Result<manager::RelayTarget> Route(std::int64_t id) override { return routes.Route(id); }
  std::optional<domain::Status> StatusOf(std::int64_t) override { return std::nullopt; }
  std::string_view Name() const override { return "Checking"; }
  void CheckStarting(const domain::Environment& env) override {
    checked.push_back(env.ID);
    if (env.ID == stopped) progress().Report(env, {Phase::Failed, "exited", Cause::ExitedBeforeServing, {}});
  }
};

TEST(ReadinessWatch, ServingLaunchesRunAndTheOthersAreCheckedOnlyWhenAsked) {
  Board b;
  CheckingManager m;
  m.ReportProgressTo(b.progress);
  for (std::int64_t id : {1, 2, 3}) {
    b.progress.Report(b.Add(id, "running"), {Phase::Starting, "", Cause::None, {}});
  }
  m.routes.SetRoute(1, {"http", "127.0.0.1", "40001"});
  m.routes.SetRoute(2, {"http", "127.0.0.1", "40002"});
  // 3 has no route: it is never probed, but its workload is still checked.
  m.stopped = 2;
  std::vector<std::string> probed;
  const ServingProbe probe = [&](const manager::RelayTarget& t, std::int64_t id) {
    probed.push_back(t.port + "/" + std::to_string(id));
    return id == 1;
  };

  WatchStartingOnce(b.progress, m, b.repo, probe, false);
  EXPECT_EQ(probed, (std::vector<std::string>{"40001/1", "40002/2"}));
  EXPECT_TRUE(m.checked.empty());
  EXPECT_EQ(b.View(1).phase, "running");
  EXPECT_EQ(b.View(2).phase, "starting");

  WatchStartingOnce(b.progress, m, b.repo, probe, true);
  EXPECT_EQ(m.checked, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(b.View(2).phase, "failed");
  EXPECT_EQ(b.View(3).phase, "starting");

  // Deleted while starting: dropped, neither probed nor checked, and no failure is counted.
  b.repo.Update(Record(3, "anonymous", "expunged"));
  m.stopped = 3;
  probed.clear();
  WatchStartingOnce(b.progress, m, b.repo, probe, true);
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(m.checked.size(), 2u);
  EXPECT_EQ(b.View(3).phase, "removing");
  EXPECT_TRUE(b.progress.Starting().empty());
  EXPECT_EQ(b.Metric("tessivar_launches_reached_total", "failed"), "1");
}

// A listening socket on 127.0.0.1 whose one connection is answered by `serve`.
struct Listener {
  int fd = -1;
  std::string port;
  std::thread thread;
  template <class F>
  explicit Listener(F serve) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
    thread = std::thread([this, serve] {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        ::close(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
};

TEST(ProbeHTTP, AnyHTTPAnswerCountsAClosedOrSilentConnectionDoesNot) {
  std::string asked;
  {
    Listener answers([&](int c) {
      char buf[512];
      const auto n = ::recv(c, buf, sizeof buf, 0);
      asked.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      const std::string reply = "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    EXPECT_TRUE(ProbeHTTP({"http", "127.0.0.1", answers.port}, 12));
  }
  EXPECT_EQ(asked.substr(0, asked.find("\r\n")), "GET /_/12/ HTTP/1.1");
  {
    // A port forwarder whose server is not up accepts and closes.
    Listener closes([](int) {});
    EXPECT_FALSE(ProbeHTTP({"http", "127.0.0.1", closes.port}, 12));
  }
  {
    Listener silent([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
    EXPECT_FALSE(ProbeHTTP({"http", "127.0.0.1", silent.port}, 12, std::chrono::milliseconds(100)));
  }
  std::string free_port;
  { Listener gone([](int) {}); free_port = gone.port; (void)ProbeHTTP({"http", "127.0.0.1", gone.port}, 1); }
  EXPECT_FALSE(ProbeHTTP({"http", "127.0.0.1", free_port}, 12));  // refused
}

}  // namespace
}  // namespace tessivar::service
