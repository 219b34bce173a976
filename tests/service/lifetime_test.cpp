/*
 * Drives `Lifetimes` through idle stops, extensions and warnings, and checks that each way of
 * removing an environment leaves its reason behind. The environments sit in an in-memory
 * repository, their removals are read back from a real FIFO queue, and time is passed in as a
 * fixed clock, so a test moves on by calling again with a later one. Last use comes from two
 * sources, the activity stamps held by `Lifetimes` and the answers of a scripted probe. Sweeps run
 * one after another share the repository and the stamps, so their order matters within a test.
 */
#include "service/lifetime.hpp"

#include <gtest/gtest.h>

#include <map>

#include "queue/fifo.hpp"
#include "service/errors.hpp"
#include "service/expiry.hpp"
#include "service/removals.hpp"
#include "service_test_support.hpp"
#include "testing/fake_repository.hpp"

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::Drain;
using testing::IDs;
using testing::LogCapture;
using testing::Record;

using Queue = queue::FIFO<domain::Environment>;

// Expiries, stamps and clocks are written as offsets in seconds from this instant, so a bound can
// be checked by adding offsets alone.
constexpr std::int64_t kNow = 1'700'000'000;

// What each environment's server says, by ID; environments not listed cannot be asked.
class ScriptedProbe final : public UsageProbe {
 public:
  // The call is counted before the answer is looked up, so `asked` also shows environments that
  // had nothing to say.
  std::optional<Usage> Ask(const domain::Environment& env) override {
    ++asked[env.ID];
    auto it = answers.find(env.ID);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::int64_t, Usage> answers;
  std::map<std::int64_t, int> asked;
};

// Zero for `idle` or `longest` switches that feature off. The one-hour `expiry` has to match the
// records, which expire at kNow + 3600: together they put the creation at kNow, from which the
// longest lifetime is measured.
LifetimeSettings Settings(std::chrono::nanoseconds idle, std::chrono::nanoseconds longest = 0s) {
  LifetimeSettings s;
  s.expiry = 1h;
  s.idle_stop = idle;
  s.max_lifetime = longest;
  s.warn_before = 10min;
  return s;
}

// The instant is captured by value, so one sweep sees the same time at every reading.
Clock Fixed(std::int64_t seconds) {
  return [seconds] { return At(seconds); };
}

TEST(IdleStopTest, RemovesOnlyRunningEnvironmentsUnusedForTheIdleBound) {
  fakes::FakeRepository repo({Record(1, "alice", "running", At(kNow + 3600)),   // relayed use 5 min ago
                              Record(2, "bob", "running", At(kNow + 3600)),     // relayed use 40 min ago
                              Record(3, "carol", "running", At(kNow + 3600)),   // busy kernel, no relayed use
                              Record(4, "dave", "running", At(kNow + 3600)),    // server says: used 1 min ago
                              Record(5, "erin", "running", At(kNow + 3600)),    // server says: used 50 min ago
                              Record(6, "frank", "creating", At(kNow + 3600)),  // not running: never idle
                              Record(7, "grace", "running", At(kNow + 3600))}); // first seen now
  ScriptedProbe probe;
  probe.answers[3] = Usage{At(kNow - 7200), true};
  probe.answers[4] = Usage{At(kNow - 60), false};
  probe.answers[5] = Usage{At(kNow - 3000), false};
  Lifetimes lifetimes(Settings(30min), &probe);
  // These stamps are an hour old, twice the idle bound, so only the server's answer can keep 3, 4
  // and 5. Carol stays because her kernel is busy, although her last use was 7200 s ago; Dave's 60
  // s is within the 1800 s, Erin's 3000 s is not.
  for (std::int64_t id : {3, 4, 5}) lifetimes.Activity().Touch(id, kNow - 3600);
  lifetimes.Activity().Touch(1, kNow - 300);
  lifetimes.Activity().Touch(2, kNow - 2400);
  Queue queue(10);
  LogCapture logs;
  lifetimes.StopIdleEnvironments(queue, repo, Fixed(kNow));

  EXPECT_EQ(IDs(Drain(queue)), (std::vector<std::int64_t>{2, 5}));
  for (const auto& env : repo.All()) {
    const bool stopped = env.ID == 2 || env.ID == 5;
    EXPECT_EQ(env.Status.Text(), stopped ? "expunged" : env.ID == 6 ? "creating" : "running") << env.ID;
    EXPECT_EQ(env.Reason, stopped ? "idle" : "") << env.ID;
  }
  EXPECT_TRUE(logs.Has("INFO", "stopping idle environment", "reason=idle"));
  EXPECT_TRUE(logs.Has("INFO", "received deletion request for environment", "reason=idle"));
  EXPECT_EQ(probe.asked.count(6), 0u);  // only running environments are asked

  // Half an hour on, alice's and dave's last use is more than the idle bound ago. Grace's idle time
  // started when the sweep first saw her environment, so hers ends a second later. Carol's kernel
  // is still busy.
  lifetimes.StopIdleEnvironments(queue, repo, Fixed(kNow + 1799));
  // Alice's bound ended at -300 + 1800 = 1500 and Dave's at -60 + 1800 = 1740, both before 1799.
  // Bob and Erin are "expunged" by now and must not be queued a second time.
  EXPECT_EQ(IDs(Drain(queue)), (std::vector<std::int64_t>{1, 4}));
  // Grace has been idle for exactly 1800 s here: reaching the bound is enough, it need not be
  // exceeded.
  lifetimes.StopIdleEnvironments(queue, repo, Fixed(kNow + 1800));
  EXPECT_EQ(IDs(Drain(queue)), (std::vector<std::int64_t>{7}));
}

TEST(IdleStopTest, OffByDefaultAndTheRelayStampsCountAsUse) {
  fakes::FakeRepository repo({Record(1, "alice", "running", At(kNow + 3600))});
  ScriptedProbe probe;
  Lifetimes off(LifetimeSettings{}, &probe);
  Queue queue(10);
  off.StopIdleEnvironments(queue, repo, Fixed(kNow + 100000));
  EXPECT_EQ(queue.Len(), 0u);
  EXPECT_TRUE(probe.asked.empty());

  // Without a probe the stamps alone decide.
  Lifetimes on(Settings(10min), nullptr);
  on.StopIdleEnvironments(queue, repo, Fixed(kNow));
  // What the relay does on each request and WebSocket message.
  Stamp(on.Activity().Slot(1), kNow + 500);
  // If this older stamp won, the idle time would end at 100 + 600 = 700 and the sweep at 1099
  // would already queue the environment.
  Stamp(on.Activity().Slot(1), kNow + 100);  // never back
  LogCapture quiet;
  on.StopIdleEnvironments(queue, repo, Fixed(kNow + 500 + 599));
  EXPECT_EQ(queue.Len(), 0u);
  on.StopIdleEnvironments(queue, repo, Fixed(kNow + 500 + 600));
  EXPECT_EQ(IDs(Drain(queue)), (std::vector<std::int64_t>{1}));
}

TEST(ExtendTest, MovesTheExpiryToNowPlusTheLifetimeButNeverPastTheLongest) {
  // Created at kNow with a one-hour lifetime; at most three hours in all.
  fakes::FakeRepository repo({Record(1, "alice", "running", At(kNow + 3600)),
                              Record(2, "bob", "expunged", At(kNow + 3600))});
  Lifetimes lifetimes(Settings(0s, 3h));
  LogCapture quiet;

  // 3000 + 3600 = 6600 lies below the cap of 10800, so the full lifetime is granted.
  auto first = lifetimes.Extend(1, repo, Fixed(kNow + 3000));
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_EQ(first.value.Expiry.seconds, kNow + 3000 + 3600);
  EXPECT_EQ(first.value.OriginalExpiry.seconds, kNow + 3600);
  auto stored = repo.Get(1).value;
  EXPECT_EQ(stored.Expiry.seconds, kNow + 6600);

  // Capped at creation + 3 h, and kept from the first expiry however often it moves.
  auto capped = lifetimes.Extend(1, repo, Fixed(kNow + 9000));
  ASSERT_FALSE(capped.err);
  // 9000 + 3600 = 12600 is cut to 10800. Measured from the moved expiry, creation would seem to be
  // at 6600 - 3600 = 3000 and the cap would slip to 13800, letting 12600 through.
  EXPECT_EQ(capped.value.Expiry.seconds, kNow + 3 * 3600);
  EXPECT_EQ(capped.value.OriginalExpiry.seconds, kNow + 3600);
  // Once the expiry stands at the cap, a further request is an error rather than a success that
  // changes nothing.
  EXPECT_TRUE(lifetimes.Extend(1, repo, Fixed(kNow + 9100)).err.Is(LongestLifetime()));
  EXPECT_EQ(repo.Get(1).value.Expiry.seconds, kNow + 3 * 3600);

  EXPECT_TRUE(lifetimes.Extend(2, repo, Fixed(kNow)).err.Is(NotExtendable()));
  EXPECT_TRUE(lifetimes.Extend(9, repo, Fixed(kNow)).err.Is(EnvironmentNotFound()));
}

TEST(ExtendTest, WithoutALongestLifetimeOnlyTheIdleTimeStartsAgain) {
  fakes::FakeRepository repo({Record(1, "alice", "running", At(kNow + 3600))});
  LogCapture quiet;
  Lifetimes defaults(LifetimeSettings{});
  // With neither extensions nor an idle stop there is nothing to prolong, hence the error.
  EXPECT_TRUE(defaults.Extend(1, repo, Fixed(kNow)).err.Is(LongestLifetime()));

  Lifetimes idle(Settings(20min));
  auto kept = idle.Extend(1, repo, Fixed(kNow + 100));
  ASSERT_FALSE(kept.err);
  EXPECT_EQ(kept.value.Expiry.seconds, kNow + 3600);  // unchanged
  EXPECT_EQ(idle.Activity().Last(1), kNow + 100);

  // With extensions on, their end is told even though the press counts as use.
  Lifetimes both(Settings(20min, 1h));
  // A longest lifetime of one hour equals the normal one, so the expiry is at its cap from the
  // start.
  EXPECT_TRUE(both.Extend(1, repo, Fixed(kNow + 200)).err.Is(LongestLifetime()));
  EXPECT_EQ(both.Activity().Last(1), kNow + 200);
}

TEST(WarningTest, WarnsOfTheNearerStopWithinTheWarningTime) {
  const auto running = Record(1, "alice", "running", At(kNow + 3600));
  struct Case {
    const char* what;
    LifetimeSettings settings;
    // Left empty, no use is stamped before the warning is asked for.
    std::optional<std::int64_t> last_use;
    std::int64_t now;
    std::optional<std::string_view> reason;  // none: no warning
    std::int64_t at;
    bool can_extend;
  };
  // Warnings start 600 s ahead, and exactly 600 s counts: at 3000 the expiry at 3600 is announced.
  // In the fourth case the idle stop falls at 0 + 900, 500 s away, and can be put off even without
  // a longest lifetime, since extending restarts the idle time. In the last it falls at 3000 +
  // 1800 = 4800, after the expiry, which is therefore the one named.
  const Case cases[] = {
      {"far from expiry", Settings(0s), {}, kNow + 2000, {}, 0, false},
      {"expiry within warn-before, no extension", Settings(0s), {}, kNow + 3000, domain::ReasonExpired, kNow + 3600, false},
      {"expiry within warn-before, extendable", Settings(0s, 2h), {}, kNow + 3000, domain::ReasonExpired, kNow + 3600, true},
      {"idle stop nearer than expiry", Settings(15min), kNow, kNow + 400, domain::ReasonIdle, kNow + 900, true},
      {"idle stop far off", Settings(15min), kNow + 1000, kNow + 1000, {}, 0, false},
      {"expiry nearer than idle stop", Settings(30min), kNow + 3000, kNow + 3100, domain::ReasonExpired, kNow + 3600, false},
  };
  for (const Case& c : cases) {
    Lifetimes lifetimes(c.settings);
    if (c.last_use) lifetimes.Activity().Touch(1, *c.last_use);
    const auto warning = lifetimes.WarningFor(running, At(c.now));
    ASSERT_EQ(warning.has_value(), c.reason.has_value()) << c.what;
    if (!warning) continue;
    EXPECT_EQ(warning->reason, *c.reason) << c.what;
    EXPECT_EQ(warning->at.seconds, c.at) << c.what;
    EXPECT_EQ(warning->can_extend, c.can_extend) << c.what;
  }
  // A zero warning time silences warnings even one second before the expiry.
  LifetimeSettings silent = Settings(0s);
  silent.warn_before = 0s;
  EXPECT_FALSE(Lifetimes(silent).WarningFor(running, At(kNow + 3599)).has_value());
}

TEST(RemovalReasonTest, EachRemovalPathRecordsAndCountsItsReason) {
  fakes::FakeRepository repo({Record(1, "alice", "running", At(kNow - 1)),
                              Record(2, "bob", "running", At(kNow + 3600)),
                              Record(3, "carol", "running", At(kNow + 3600))});
  Queue queue(10);
  LogCapture quiet;
  // The counts run for the whole process, so other tests may have raised them; only the difference
  // is compared.
  const auto user = RemovalCount(domain::ReasonUser);
  const auto expired = RemovalCount(domain::ReasonExpired);
  const auto backend = RemovalCount(domain::ReasonBackEnd);
  // Only environment 1 is past its expiry, by one second. The other two have an hour left and stay
  // for the explicit deletions below.
  DiscardEnvironments(queue, repo, Fixed(kNow));
  ASSERT_FALSE(DeleteEnvironment(2, queue, repo));
  ASSERT_FALSE(DeleteEnvironment(3, queue, repo, domain::ReasonBackEnd));
  EXPECT_EQ(repo.Get(1).value.Reason, "expired");
  EXPECT_EQ(repo.Get(2).value.Reason, "user");
  EXPECT_EQ(repo.Get(3).value.Reason, "back end");
  EXPECT_EQ(RemovalCount(domain::ReasonUser), user + 1);
  EXPECT_EQ(RemovalCount(domain::ReasonExpired), expired + 1);
  EXPECT_EQ(RemovalCount(domain::ReasonBackEnd), backend + 1);
  // The copies on the queue carry it to the back end, which writes "killed" with it.
  for (auto env : Drain(queue)) {
    EXPECT_FALSE(env.Reason.empty()) << env.ID;
    env.Status = "killed";
    // An update that arrives without a reason must not wipe the stored one.
    env.Reason.clear();
    repo.Update(env);
  }
  EXPECT_EQ(repo.Get(3).value.Reason, "back end");
}

}  // namespace
}  // namespace tessivar::service
