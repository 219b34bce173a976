#include "service/expiry.hpp"

#include <gtest/gtest.h>

#include "queue/fifo.hpp"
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

// This is 2023-11-14T22:13:20Z, so an expiry 60 seconds earlier appears in the log as 22:12:20Z.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(DiscardEnvironmentsTest, DiscardsOnlyExpiredRecordsNotAlreadyOnTheirWayOut) {
  Timestamp exactly_now = At(kNow);
  Timestamp a_nanosecond_ago = At(kNow - 1);
  // One second back plus 999,999,999 ns is kNow less 1 ns, the latest instant that counts as
  // expired; a comparison of whole seconds would not prove this edge.
  a_nanosecond_ago.nanos = 999'999'999;
  const domain::Environments stored = {
      Record(1, "alice", "running", At(kNow - 60)),
      Record(2, "bob", "running", exactly_now),       // equal to now: not yet expired
      Record(3, "carol", "running", At(kNow + 60)),   // in the future
      Record(4, "dave", "expunged", At(kNow - 60)),   // already on its way out
      Record(5, "erin", "deleting", At(kNow - 60)),
      Record(6, "frank", "killed", At(kNow - 60)),    // not even looked at
      Record(7, "grace", "enqueued", a_nanosecond_ago),
      Record(8, "heidi", "creating", At(kNow - 60)),
      Record(9, "ivan", "paused", At(kNow - 60)),     // any other active status is discarded
  };
  fakes::FakeRepository repo(stored);
  Queue queue(20);
  LogCapture logs;
  DiscardEnvironments(queue, repo, [] { return At(kNow); });

  auto lines = logs.Lines();
  const std::vector<std::int64_t> discarded = {1, 7, 8, 9};
  EXPECT_EQ(IDs(Drain(queue)), discarded);
  ASSERT_EQ(lines.size(), discarded.size());
  EXPECT_EQ(lines[0], "INFO discarding environment id=1 user=alice expiry=2023-11-14T22:12:20Z reason=expired");
  EXPECT_EQ(lines[1], "INFO discarding environment id=7 user=grace expiry=2023-11-14T22:13:19.999999999Z reason=expired");
  for (const auto& env : repo.All()) {
    const bool was_discarded = std::find(discarded.begin(), discarded.end(), env.ID) != discarded.end();
    // The stored IDs run from 1 to 9 in order, so ID - 1 is the index of the original record.
    const auto& before = stored[static_cast<std::size_t>(env.ID - 1)];
    EXPECT_EQ(env.Status.Text(), was_discarded ? "expunged" : before.Status.Text()) << env.ID;
    EXPECT_EQ(env.Expiry, before.Expiry);
  }

  // The next sweep passes over what is now "expunged".
  LogCapture quiet;
  DiscardEnvironments(queue, repo, [] { return At(kNow + 3600); });
  // An hour later 2 and 3 have expired as well; 1, 7, 8 and 9 are past their expiry too but are
  // not queued a second time.
  EXPECT_EQ(IDs(Drain(queue)), (std::vector<std::int64_t>{2, 3}));
}

TEST(DiscardEnvironmentsTest, ComparesInstantsWhateverTheZone) {
  auto in_zone = [](std::int64_t utc_seconds, std::int32_t offset) {
    // The seconds remain UTC and the offset changes only the local reading. Comparing local
    // readings would put the first record at kNow - 1800 + 3600 = kNow + 1800 and wrongly keep it.
    Timestamp t = At(utc_seconds);
    t.zone = Timestamp::Zone::Fixed;
    t.fixed_offset = offset;
    return t;
  };
  // Shown at 12:30+01:00 it reads later than 12:00Z, but the instant is 11:30Z: expired.
  // Shown at 11:30-01:00 it reads earlier, but the instant is 12:30Z: not expired.
  fakes::FakeRepository repo({Record(1, "alice", "running", in_zone(kNow - 1800, 3600)),
                              Record(2, "bob", "running", in_zone(kNow + 1800, -3600))});
  Queue queue(5);
  LogCapture logs;
  DiscardEnvironments(queue, repo, [] { return At(kNow); });
  EXPECT_EQ(IDs(Drain(queue)), std::vector<std::int64_t>{1});
}

TEST(DiscardEnvironmentsTest, ExpiredPendingCreationGetsARemovalBehindIt) {
  // The counter is shared by the whole process, so it is reset before use and again at the end,
  // and the order of tests does not matter.
  uid::Counter.store(0);
  fakes::FakeRepository repo;
  Queue queue(5);
  const Timestamp created = At(kNow);
  LogCapture logs;
  ASSERT_FALSE(CreateEnvironment("alice", "jupyter/scipy", "tiny", queue, repo, 5, 3, 1h,
                                 [&] { return created; }));
  DiscardEnvironments(queue, repo, [&] { return created.Add(1h); });  // equal: kept
  EXPECT_EQ(queue.Len(), 1u);
  DiscardEnvironments(queue, repo, [&] { return created.Add(1h + 1ns); });
  auto queued = Drain(queue);
  ASSERT_EQ(queued.size(), 2u);
  // The entry queued at creation keeps its own status although the repository now says "expunged".
  // Being first in the queue, it is taken out before the removal.
  EXPECT_EQ(queued[0].Status.Text(), "enqueued");
  EXPECT_EQ(queued[1].Status.Text(), "expunged");
  EXPECT_EQ(repo.All()[0].Status.Text(), "expunged");
  uid::Counter.store(0);
}

// Virtual monotonic time: sleeping jumps to the deadline, sweeps take as long as the test says.
class VirtualTimer final : public Timer {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void SleepUntil(std::chrono::steady_clock::time_point when) override {
    // A deadline already past returns at once and never moves time back, which is how a late sweep
    // comes to start immediately.
    if (when > now_) now_ = when;
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }
  std::chrono::seconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - origin_);
  }

 private:
  std::chrono::steady_clock::time_point origin_{std::chrono::hours(1000)};
  // Initialised from origin_, so it must stay declared after it.
  std::chrono::steady_clock::time_point now_ = origin_;
};

TEST(ExpiryScheduleTest, SweepsNeverOverlapAndKeepOnePendingTick) {
  // In the third case the sweep begun at 40 ends at 85, past the ticks at 60 and 80. One is kept
  // and starts a sweep at 85, the other is dropped, and that sweep's end at 90 leads back to the
  // grid at 100.
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> durations;  // how long each sweep takes
    std::vector<std::int64_t> starts;             // seconds after the task started
  } cases[] = {
      {"quick sweeps stay on the grid", {1s, 0s, 19s, 5s}, {20, 40, 60, 80}},
      {"a sweep ending exactly on a tick", {20s, 0s}, {20, 40}},
      {"a long sweep keeps one tick and drops the rest", {1s, 45s, 5s, 0s}, {20, 40, 85, 100}},
      {"back-to-back late sweeps", {30s, 25s, 1s}, {20, 50, 75}},
      {"a pending sweep that runs long again", {0s, 25s, 17s, 0s}, {20, 40, 65, 82}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualTimer timer;
    std::vector<std::int64_t> starts;
    std::size_t i = 0;
    RunExpiryLoop(
        timer, 20s,
        [&] {
          starts.push_back(timer.Elapsed().count());
          // i also counts finished sweeps; the condition passed last ends the loop once every
          // duration is used, before this could index past the end.
          timer.Advance(c.durations[i++]);
        },
        [&] { return i < c.durations.size(); });
    EXPECT_EQ(starts, c.starts);
  }
}

}  // namespace
}  // namespace tessivar::service
