/*
 * Exercises the service's create and delete requests against an in-memory repository and a bounded
 * queue, checking each outcome in four places: the returned error, the stored records, the queue
 * and the captured log. An accepted request stores its change first and then queues the same
 * record, while a refused one leaves store, queue and ID counter as they were. The ID counter is
 * process-wide, so tests that expect particular IDs depend on the fixture's reset or set the
 * counter themselves. Threaded tests check that the limits and the deleted state hold under
 * contention, and the last fixture covers the variants that answer through a callback.
 */
#include "service/requests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "queue/fifo.hpp"
#include "service/errors.hpp"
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

class CreateEnvironmentTest : public testing::ServiceTest {
 protected:
  // Far more room than the tests using it need, so creating on this queue does not wait for a
  // consumer.
  Queue queue_{100};
};

struct LimitCase {
  const char* name;
  domain::Environments stored;
  std::int64_t capacity;
  std::int64_t limit;
  const Error* want;              // nullptr: accepted
  // Read only when want is set. A row that expects a refusal must supply it, because a std::string
  // cannot be built from a null pointer.
  const char* want_log = nullptr;  // the refusal's log line
};

// Both limits are compared with what is stored before the request, so the request that brings the
// count up to the limit is still accepted: four active records at capacity 5 pass, five do not.
// Every status in the table except killed counts, including expunged and deleting.
TEST_F(CreateEnvironmentTest, LimitsCountActiveRecordsBeforeTheRequest) {
  // The first four records all count as active, so the fifth status decides the case: creating
  // makes five and fills capacity 5, killed leaves four and one place free.
  auto five = [](const char* fifth_status) {
    return domain::Environments{Record(1, "bob", "running"), Record(2, "carol", "expunged"),
                                Record(3, "dave", "deleting"), Record(4, "erin", "enqueued"),
                                Record(5, "frank", fifth_status)};
  };
  // Alice holds two active records plus the third, whose status decides whether she is at her
  // limit of 3. Bob's record counts towards capacity only, which gives four active records when
  // the third is running.
  auto alices = [](const char* third_status) {
    return domain::Environments{Record(1, "alice", "enqueued"), Record(2, "alice", "deleting"),
                                Record(3, "alice", third_status), Record(4, "bob", "running")};
  };
  const LimitCase cases[] = {
      {"capacity 0 refuses everything", {}, 0, 3, &domain::MaxCapacityReached(),
       "WARN maximum capacity reached limit=0"},
      {"fifth accepted at capacity 5", {Record(1, "bob", "running"), Record(2, "bob", "running"),
                                        Record(3, "carol", "creating"), Record(4, "dave", "running")},
       5, 3, nullptr},
      {"sixth refused at capacity 5", five("creating"), 5, 3, &domain::MaxCapacityReached(),
       "WARN maximum capacity reached limit=5"},
      {"killed records free capacity", five("killed"), 5, 3, nullptr},
      {"user at the limit", alices("creating"), 10, 3, &domain::MaxPerUserLimitReached(),
       "INFO maximum limit for user reached user=alice limit=3"},
      {"user's killed records do not count", alices("killed"), 10, 3, nullptr},
      {"both limits reached: capacity wins", alices("running"), 4, 3, &domain::MaxCapacityReached(),
       "WARN maximum capacity reached limit=4"},
      {"per-user limit 0", {}, 5, 0, &domain::MaxPerUserLimitReached(),
       "INFO maximum limit for user reached user=alice limit=0"},
  };
  // The fixture's queue is shared by all rows. Accepted rows drain it, so the length check in a
  // later refused row starts from an empty queue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each row because SetUp runs once per test, not per row. From 10, an accepted
    // request must get ID 11 and a refused one must leave 10 behind.
    uid::Counter.store(10);
    fakes::FakeRepository repo(c.stored);
    LogCapture logs;
    Error err = CreateEnvironment("alice", "jupyter/scipy", "tiny", queue_, repo, c.capacity, c.limit,
                                  1h);
    auto lines = logs.Lines();
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(repo.All().size(), c.stored.size() + 1);
      EXPECT_EQ(IDs(Drain(queue_)), std::vector<std::int64_t>{11});
      continue;
    }
    EXPECT_TRUE(err == *c.want) << err.text();
    // Compares whole records, so a refusal that altered an existing record would fail as well as
    // one that added a record.
    EXPECT_EQ(repo.All(), c.stored);
    EXPECT_EQ(queue_.Len(), 0u);
    EXPECT_EQ(uid::Counter.load(), 10) << "a refused request must not use up an ID";
    EXPECT_EQ(lines, std::vector<std::string>{c.want_log});
  }
}

TEST_F(CreateEnvironmentTest, AcceptedRequestIsStoredQueuedAndLogged) {
  fakes::FakeRepository repo;
  // Taken once and handed back by the clock argument, so the expected expiry is exactly this
  // instant plus 90 minutes, however long the call takes.
  const Timestamp now = Timestamp::Now();
  LogCapture logs;
  Error err = CreateEnvironment("alice", "openvscode/python", "small", queue_, repo, 5, 3, 90min,
                                [&] { return now; });
  ASSERT_FALSE(err) << err.text();
  const domain::Environment want{1, "alice", "openvscode/python", "enqueued", now.Add(90min), "small"};
  EXPECT_EQ(repo.All(), domain::Environments{want});
  // The queue must carry the same record as the store, ID and expiry included, since the consumer
  // works from the queued copy.
  EXPECT_EQ(Drain(queue_), domain::Environments{want});
  // Pins the zone on the expected value itself: Now gives local time and Add keeps it.
  EXPECT_EQ(want.Expiry.zone, Timestamp::Zone::Local);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "INFO received creation request for environment id=1 user=alice "
                              "flavor=openvscode/python allocation=small"});
}

// Flavor and allocation are matched with case taken into account. A bad allocation is reported
// with the flavor's name, so jupyter/scipy with huge yields "invalid flavor jupyter/scipy". These
// errors are returned without a log line, unlike the limit refusals.
TEST_F(CreateEnvironmentTest, UnknownFlavorOrAllocationNamesTheFlavorAndChangesNothing) {
  struct Case {
    const char* flavor;
    const char* allocation;
    const char* want;
  } cases[] = {
      {"jupyter/nope", "tiny", "invalid flavor jupyter/nope"},
      {"jupyter/scipy", "huge", "invalid flavor jupyter/scipy"},
      {"Jupyter/SciPy", "tiny", "invalid flavor Jupyter/SciPy"},
      {"jupyter/scipy", "Tiny", "invalid flavor jupyter/scipy"},
  };
  fakes::FakeRepository repo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    LogCapture logs;
    Error err = CreateEnvironment("alice", c.flavor, c.allocation, queue_, repo, 5, 3, 1h);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(logs.Lines().empty());
  }
  EXPECT_TRUE(repo.All().empty());
  EXPECT_EQ(queue_.Len(), 0u);
  // The fixture starts the counter at 0, so this shows that validation fails before an ID is
  // drawn.
  EXPECT_EQ(uid::Counter.load(), 0);
}

// With a per-user limit of 1 and the counter at 41, alice gets 42, her second request is refused,
// and bob gets 43. Had the refusal drawn an ID, bob would hold 44.
TEST_F(CreateEnvironmentTest, RefusedRequestsUseNoIDAndNumberingContinuesFromTheCounter) {
  uid::Counter.store(41);
  fakes::FakeRepository repo;
  ASSERT_FALSE(CreateEnvironment("alice", "jupyter/scipy", "tiny", queue_, repo, 5, 1, 1h));
  EXPECT_TRUE(CreateEnvironment("alice", "jupyter/scipy", "tiny", queue_, repo, 5, 1, 1h) ==
              domain::MaxPerUserLimitReached());
  EXPECT_TRUE(CreateEnvironment("bob", "jupyter/r", "tiny", queue_, repo, 5, 1, 1h)
                  .text()
                  .empty());
  EXPECT_EQ(IDs(repo.All()), (std::vector<std::int64_t>{42, 43}));
}

// The next ID would be one past the largest 64-bit signed value. The request must fail with the
// counter still at its maximum, neither wrapped round to a negative number nor moved.
TEST_F(CreateEnvironmentTest, ExhaustedCounterIsRefusedWithoutStoringAnything) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  uid::Counter.store(kMax);
  fakes::FakeRepository repo;
  LogCapture logs;
  Error err = CreateEnvironment("alice", "jupyter/scipy", "tiny", queue_, repo, 5, 3, 1h);
  EXPECT_EQ(err.text(), "cast to int would overflow for n=9223372036854775807");
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_TRUE(repo.All().empty());
  EXPECT_EQ(queue_.Len(), 0u);
  EXPECT_EQ(uid::Counter.load(), kMax);

  // One below the end still works and takes the last ID.
  uid::Counter.store(kMax - 1);
  ASSERT_FALSE(CreateEnvironment("alice", "jupyter/scipy", "tiny", queue_, repo, 5, 3, 1h));
  EXPECT_EQ(IDs(repo.All()), std::vector<std::int64_t>{kMax});
}

// A store that widens the gap between counting and creating, so that requests which are not
// serialised would all pass the limit checks together.
class SlowCountingRepository final : public fakes::FakeRepository {
 public:
  // The count is taken before the sleep, so it can be out of date when it is returned. Unless
  // counting and creating happen as one step, other threads can count the same total in that gap
  // and all be let in.
  std::int64_t CountActive() const override {
    auto n = FakeRepository::CountActive();
    std::this_thread::sleep_for(200us);
    return n;
  }
};

// Sends 320 requests from 8 threads for 10 users, 32 requests each. The users could hold 30
// records between them, so requests keep being accepted until the capacity of 20 is reached, which
// makes the accepted total exact although the order of threads is not.
TEST_F(CreateEnvironmentTest, ConcurrentRequestsNeverExceedTheLimits) {
  constexpr int kThreads = 8, kPerThread = 40, kCapacity = 20, kLimit = 3;
  SlowCountingRepository repo;
  // Room for all 320 requests, so no thread can block on the queue, which nothing empties during
  // the test.
  Queue queue(kThreads * kPerThread);
  std::atomic<int> accepted{0}, capacity_refused{0}, limit_refused{0};
  LogCapture logs;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Since 40 is a multiple of 10, the user depends on i alone. The threads therefore walk
        // through the same users in the same order and compete for the same per-user limit.
        const std::string user = "user" + std::to_string((t * kPerThread + i) % 10);
        Error err = CreateEnvironment(user, "jupyter/scipy", "tiny", queue, repo, kCapacity, kLimit, 1h);
        if (!err) ++accepted;
        else if (err == domain::MaxCapacityReached()) ++capacity_refused;
        else if (err == domain::MaxPerUserLimitReached()) ++limit_refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  logs.Lines();

  // Ten users with three each could hold 30, so the capacity is the binding limit.
  EXPECT_EQ(accepted.load(), kCapacity);
  // Each request must land in one of the three counters. Any other error is counted nowhere and
  // makes the sum fall short.
  EXPECT_EQ(accepted + capacity_refused + limit_refused, kThreads * kPerThread);
  const auto stored = repo.All();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kCapacity));
  std::map<std::string, int> per_user;
  std::set<std::int64_t> ids;
  for (const auto& e : stored) {
    ++per_user[e.User];
    ids.insert(e.ID);
  }
  for (const auto& [user, n] : per_user) EXPECT_LE(n, kLimit) << user;
  EXPECT_EQ(ids.size(), stored.size()) << "IDs must be unique";
  // Twenty distinct IDs starting from 1 with a highest value of 20 leave no gaps, so no refused
  // request used one up.
  EXPECT_EQ(*ids.rbegin(), kCapacity) << "IDs are drawn only for accepted requests";
  EXPECT_EQ(queue.Len(), static_cast<std::size_t>(kCapacity));
}

// A request stores its record before it waits for room, and other requests must be able to pass
// the limit check during that wait. If the wait kept them out, carol's call would block and the
// test would hang, as the only Dequeue comes after it.
TEST_F(CreateEnvironmentTest, WaitingOnAFullQueueDoesNotHoldUpOtherRequests) {
  fakes::FakeRepository repo;
  Queue full(1);
  LogCapture quiet;
  // Takes the queue's single place, so bob's request has to wait.
  ASSERT_FALSE(CreateEnvironment("alice", "jupyter/scipy", "tiny", full, repo, 5, 3, 1h));
  std::atomic<bool> returned{false};
  std::thread waiting([&] {
    EXPECT_FALSE(CreateEnvironment("bob", "jupyter/scipy", "tiny", full, repo, 5, 3, 1h));
    returned = true;
  });
  // The second request is stored and now waits for room; a refusal must still answer at once.
  while (repo.All().size() < 2) std::this_thread::yield();
  // Capacity is 2 here, and alice's record and bob's waiting one already fill it. A stored record
  // counts against the limits before it reaches the queue.
  EXPECT_TRUE(CreateEnvironment("carol", "jupyter/scipy", "tiny", full, repo, 2, 3, 1h) ==
              domain::MaxCapacityReached());
  EXPECT_FALSE(returned.load());
  // Must come before the join: taking alice's record out makes the room that lets bob's call
  // return.
  EXPECT_EQ(full.Dequeue().ID, 1);
  waiting.join();
  EXPECT_EQ(full.Dequeue().ID, 2);
}

class DeleteEnvironmentTest : public testing::ServiceTest {
 protected:
  Queue queue_{10};
};

// Deleting only marks the record as expunged with reason "user" and queues that updated copy; the
// removal itself is left to the queue's consumer. Record 6 is there to show that other records
// stay untouched.
TEST_F(DeleteEnvironmentTest, DeletableStatusesAreExpungedAndQueued) {
  for (const char* status : {"enqueued", "creating", "running", "paused"}) {
    SCOPED_TRACE(status);
    fakes::FakeRepository repo({Record(6, "alice", "running"), Record(7, "bob", status)});
    LogCapture logs;
    ASSERT_FALSE(DeleteEnvironment(7, queue_, repo));
    auto want = Record(7, "bob", "expunged");
    want.Reason = "user";
    EXPECT_EQ(repo.All(), (domain::Environments{Record(6, "alice", "running"), want}));
    EXPECT_EQ(Drain(queue_), domain::Environments{want});
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{"INFO received deletion request for environment "
                                                     "id=7 user=bob flavor=jupyter/scipy reason=user"});
  }
}

// An expunged, deleting or killed record cannot be deleted again, and all three give the same
// error. The last row asks for ID 8 while the store holds only 7.
TEST_F(DeleteEnvironmentTest, RefusalsChangeNothing) {
  struct Case {
    std::int64_t id;
    const char* status;
    const Error& want;
    const char* log;
  } cases[] = {
      {7, "expunged", EnvironmentExpunged(), "ERROR environment already marked for deletion or killed id=7"},
      {7, "deleting", EnvironmentExpunged(), "ERROR environment already marked for deletion or killed id=7"},
      {7, "killed", EnvironmentExpunged(), "ERROR environment already marked for deletion or killed id=7"},
      {8, "running", EnvironmentNotFound(), "ERROR environment to be killed not found id=8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    fakes::FakeRepository repo({Record(7, "bob", c.status)});
    LogCapture logs;
    Error err = DeleteEnvironment(c.id, queue_, repo);
    EXPECT_TRUE(err == c.want) << err.text();
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.log});
    EXPECT_EQ(repo.All(), domain::Environments{Record(7, "bob", c.status)});
    // Equal contents alone would not reveal a write of the same values, so the number of updates
    // is checked too.
    EXPECT_EQ(repo.updates(), 0);
    EXPECT_EQ(queue_.Len(), 0u);
  }
  EXPECT_EQ(EnvironmentNotFound().text(), "could not find environment");
  EXPECT_EQ(EnvironmentExpunged().text(), "environment is expunged");
}

// The queue holds copies: the creation still reads enqueued after the stored record has become
// expunged. The consumer therefore sees the creation first and the removal second.
TEST_F(DeleteEnvironmentTest, DeletingTwiceQueuesOneRemovalBehindThePendingCreation) {
  fakes::FakeRepository repo;
  LogCapture quiet;
  ASSERT_FALSE(CreateEnvironment("alice", "jupyter/scipy", "tiny", queue_, repo, 5, 3, 1h));
  ASSERT_FALSE(DeleteEnvironment(1, queue_, repo));
  EXPECT_TRUE(DeleteEnvironment(1, queue_, repo) == EnvironmentExpunged());
  auto queued = Drain(queue_);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].Status.Text(), "enqueued");
  EXPECT_EQ(queued[1].Status.Text(), "expunged");
  EXPECT_EQ(queued[1].ID, 1);
}

// Reading the status and marking it expunged must be one step. Otherwise several of the eight
// threads could see running and each queue a removal. The queue has ten places, so even then no
// thread would block and the count would show it.
TEST_F(DeleteEnvironmentTest, ConcurrentDeletionsOfOneEnvironmentQueueOneRemoval) {
  fakes::FakeRepository repo({Record(1, "alice", "running")});
  std::atomic<int> accepted{0};
  LogCapture logs;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!DeleteEnvironment(1, queue_, repo)) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  logs.Lines();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(queue_.Len(), 1u);
}

}  // namespace
}  // namespace tessivar::service

namespace tessivar::service {
namespace {

// The waiting variants answer through `done`: at once when refused or when there is room, from the
// Dequeue that makes room otherwise; withdrawn before that, they undo what they stored.
class WhenRoomTest : public testing::ServiceTest {
 protected:
  // Counts the calls as well as keeping the error, because an empty error alone cannot tell an
  // accepted request from one not yet answered.
  struct Outcome {
    int calls = 0;
    Error err;
  };
  // The callback refers to the outcome rather than copying it, so the outcome must stay alive for
  // as long as a waiting request may still answer.
  Done Into(Outcome& outcome) {
    return [&outcome](Error err) {
      ++outcome.calls;
      outcome.err = std::move(err);
    };
  }
  // A single place, so one queued record is enough to make the next request wait.
  Queue full_{1};
  LogCapture logs_;
};

// An empty Withdraw means the answer has already been given. The first request takes the only
// place, and the second is refused by the per-user limit of 1 although the queue is full too, so a
// refusal never waits for room.
TEST_F(WhenRoomTest, RefusedOrRoomAnswersAtOnceAndLeavesNothingToWithdraw) {
  fakes::FakeRepository repo;
  Outcome first, refused;
  EXPECT_FALSE(CreateEnvironmentWhenRoom("alice", "jupyter/scipy", "tiny", full_, repo, 5, 1, 1h, Into(first)));
  EXPECT_EQ(first.calls, 1);
  EXPECT_FALSE(first.err) << first.err.text();
  EXPECT_FALSE(CreateEnvironmentWhenRoom("alice", "jupyter/scipy", "tiny", full_, repo, 5, 1, 1h, Into(refused)));
  EXPECT_EQ(refused.calls, 1);
  EXPECT_TRUE(refused.err == domain::MaxPerUserLimitReached());
  Outcome gone;
  EXPECT_FALSE(DeleteEnvironmentWhenRoom(42, full_, repo, Into(gone)));
  EXPECT_TRUE(gone.err == EnvironmentNotFound());
  EXPECT_EQ(IDs(Drain(full_)), std::vector<std::int64_t>{1});
}

TEST_F(WhenRoomTest, WaitingRequestsAnswerWhenADequeueMakesRoom) {
  fakes::FakeRepository repo({testing::Record(7, "bob", "running")});
  // Put on the queue directly and absent from the repository, so it fills the only place without
  // counting against a limit.
  full_.Enqueue(testing::Record(99, "x", "enqueued"));
  Outcome created, deleted;
  const Withdraw create =
      CreateEnvironmentWhenRoom("alice", "jupyter/scipy", "tiny", full_, repo, 5, 3, 1h, Into(created));
  const Withdraw remove = DeleteEnvironmentWhenRoom(7, full_, repo, Into(deleted));
  ASSERT_TRUE(create);
  ASSERT_TRUE(remove);
  EXPECT_EQ(created.calls + deleted.calls, 0) << "nothing answered while the queue is full";
  // Both changes are visible in the store while the requests are still waiting for room.
  EXPECT_EQ(repo.Get(1).value.Status.Text(), "enqueued");
  EXPECT_EQ(repo.Get(7).value.Status.Text(), "expunged");

  // Each Dequeue frees one place, which goes to the request that has waited longest: taking 99
  // queues the creation and answers it, and taking 1 does the same for the deletion.
  EXPECT_EQ(full_.Dequeue().ID, 99);
  EXPECT_EQ(created.calls, 1);
  EXPECT_FALSE(created.err);
  EXPECT_EQ(deleted.calls, 0);
  EXPECT_EQ(full_.Dequeue().ID, 1);
  EXPECT_EQ(deleted.calls, 1);
  // Once its record is queued a request can no longer be withdrawn, and the failed attempt must
  // leave the status at expunged.
  EXPECT_FALSE(remove()) << "queued already: nothing to withdraw";
  EXPECT_EQ(repo.Get(7).value.Status.Text(), "expunged");
  EXPECT_EQ(full_.Dequeue().ID, 7);
}

// Withdrawing undoes the two kinds of request differently: a creation's record stays in the store
// as killed, while a deletion gives the record back the status it had, here paused.
TEST_F(WhenRoomTest, WithdrawnRequestsAreReleasedAndNeverAnswered) {
  fakes::FakeRepository repo({testing::Record(7, "bob", "paused")});
  full_.Enqueue(testing::Record(99, "x", "enqueued"));
  Outcome created, deleted;
  const Withdraw create =
      CreateEnvironmentWhenRoom("alice", "jupyter/scipy", "tiny", full_, repo, 2, 3, 1h, Into(created));
  const Withdraw remove = DeleteEnvironmentWhenRoom(7, full_, repo, Into(deleted));
  ASSERT_TRUE(create);
  ASSERT_TRUE(remove);
  EXPECT_TRUE(create());
  EXPECT_TRUE(remove());
  EXPECT_FALSE(create()) << "only once";
  EXPECT_EQ(repo.Get(1).value.Status.Text(), "killed") << "never started, and counted no more";
  EXPECT_EQ(repo.Get(7).value.Status.Text(), "paused") << "keeps its earlier status";
  // Only bob's paused record still counts, so withdrawing the creation has freed its share of the
  // capacity of 2.
  EXPECT_EQ(repo.CountActive(), 1);
  // Withdrawing must also take the request out of the waiting line; otherwise the next Dequeue
  // would queue a record that has been undone.
  EXPECT_EQ(full_.InLine(), 0u);
  EXPECT_EQ(full_.Dequeue().ID, 99);
  EXPECT_EQ(full_.Len(), 0u) << "nothing withdrawn was queued";
  EXPECT_EQ(created.calls + deleted.calls, 0);
  const auto lines = logs_.Lines();
  // Only the start of the line is matched, so the fields after it are not pinned here.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("INFO creation request withdrawn", 0) == 0; }),
            lines.end());
}

}  // namespace
}  // namespace tessivar::service
