/*
 * Checks the start-up pass that brings stored records back in line with the back end. For each
 * record Synchronize asks the manager for a status and, from the pair of stored and reported
 * status, corrects the store, queues the record again or only logs; it also raises the ID counter
 * to the highest stored ID. The fakes supply both sides, and the tests compare store, queue, log
 * and counter afterwards. It has to run before new requests are taken, so that their IDs and queue
 * places come after those of the stored records.
 */
#include "service/synchronize.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "queue/fifo.hpp"
#include "service_test_support.hpp"
#include "testing/fake_manager.hpp"
#include "testing/fake_repository.hpp"

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::Drain;
using testing::IDs;
using testing::LogCapture;
using testing::Record;

using Queue = queue::FIFO<domain::Environment>;

// Adds only a name to the base fixture, whose counter reset it needs. Each test builds its own
// repository, manager and queue, as contents and capacity differ.
class SynchronizeTest : public testing::ServiceTest {};

// The log lines that are not the counter's own.
std::vector<std::string> ActionLines(std::vector<std::string> lines) {
  // Drops the counter's lines so that the tables can state just the line about the record itself.
  // The counter has its own test below.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("DEBUG updating counter"); });
  return lines;
}

// Two pairs change the store: enqueued but already running becomes running, and expunged but gone
// or killed becomes killed. An expunged record with any other answer except deleting, even an
// unknown text, is queued again without a log line. Statuses are matched with case taken into
// account, so "Running" is unhandled for an enqueued record.
TEST_F(SynchronizeTest, EveryStoredStatusAgainstEveryKindOfAnswer) {
  struct Case {
    const char* stored;
    // Empty means that the manager is given no status for the record at all.
    const char* back;
    const char* want_status;  // in the store afterwards
    bool queued;
    const char* log;  // nullptr: nothing logged
  } cases[] = {
      {"killed", "", "killed", false, "DEBUG found killed environment id=4"},
      {"killed", "killed", "killed", false, "DEBUG found killed environment id=4"},
      {"killed", "running", "killed", false,
       "ERROR synchronizing killed environment with unhandled status status id=4 status=running"},
      {"running", "running", "running", false, "INFO found running environment id=4"},
      {"running", "", "running", false,
       "ERROR synchronizing running environment caught with unhandled status id=4 status=\"\""},
      {"running", "killed", "running", false,
       "ERROR synchronizing running environment caught with unhandled status id=4 status=killed"},
      {"enqueued", "", "enqueued", true, "INFO re-enqueueing environment id=4"},
      {"enqueued", "enqueued", "enqueued", true, "INFO re-enqueueing environment id=4"},
      {"enqueued", "running", "running", false, "INFO found enq.eued environment already running id=4"},
      {"enqueued", "creating", "enqueued", false,
       "ERROR enqueued environment caught in creation is not handled id=4"},
      // Lost with the previous run's queue: the back end never saw it, so it is asked for again.
      {"enqueued", "killed", "enqueued", true, "INFO re-enqueueing environment id=4"},
      {"enqueued", "Running", "enqueued", false,
       "ERROR enqueued environment caught with unhandled status env=4 status=Running"},
      {"expunged", "", "killed", false, "INFO found expunged environment already killed id=4"},
      {"expunged", "killed", "killed", false, "INFO found expunged environment already killed id=4"},
      {"expunged", "deleting", "expunged", false,
       "ERROR expunged environment caught in deletion is not handled id=4"},
      {"expunged", "running", "expunged", true, nullptr},
      {"expunged", "creating", "expunged", true, nullptr},
      {"expunged", "enqueued", "expunged", true, nullptr},
      {"expunged", "expunged", "expunged", true, nullptr},
      {"expunged", "gone?", "expunged", true, nullptr},
      {"creating", "", "creating", false,
       "ERROR synchronizing environment stuck in creation is not handled id=4"},
      {"creating", "running", "creating", false,
       "ERROR synchronizing environment stuck in creation is not handled id=4"},
      {"paused", "running", "paused", false,
       "ERROR synchronizing environment with unhandled status status id=4 status=running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / \"" + c.back + "\"");
    // Needed for each row, as the check at the end expects this row's Synchronize to raise the
    // counter to 4 rather than to find it there from the row before.
    uid::Counter.store(0);
    const auto stored = Record(4, "alice", c.stored);
    fakes::FakeRepository repo({stored});
    fakes::FakeManager manager;
    if (*c.back != '\0') manager.SetStatus(4, c.back);
    Queue queue(5);
    LogCapture logs(log::Level::Debug);
    Synchronize(queue, repo, manager);
    auto lines = ActionLines(logs.Lines());

    auto want = stored;
    want.Status = domain::Status::FromText(c.want_status);
    EXPECT_EQ(repo.All(), domain::Environments{want});
    // An unchanged record must not be written back: enqueued against running gives one update,
    // running against running none.
    EXPECT_EQ(repo.updates(), want.Status != stored.Status ? 1 : 0);
    // The queued record equals the stored one as it was before the call; no row both corrects the
    // store and queues.
    EXPECT_EQ(Drain(queue), c.queued ? domain::Environments{stored} : domain::Environments{});
    EXPECT_EQ(lines, c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{});
    // The counter rises for every status, even where the record itself is left alone or only
    // logged as an error.
    EXPECT_EQ(uid::Counter.load(), 4);
  }
}

// A removal cut short by the end of the previous run is queued again, whatever the back end says,
// so the record reaches "killed" and stops counting against the limits.
TEST_F(SynchronizeTest, ARemovalCutShortIsQueuedAgain) {
  for (const char* back : {"", "killed", "running", "deleting"}) {
    SCOPED_TRACE(std::string("back end: \"") + back + "\"");
    const auto stored = Record(4, "alice", "deleting");
    fakes::FakeRepository repo({stored});
    fakes::FakeManager manager;
    if (*back != '\0') manager.SetStatus(4, back);
    Queue queue(5);
    LogCapture logs(log::Level::Debug);
    Synchronize(queue, repo, manager);
    // An empty status is logged as a pair of quotes, so the expected line has to spell them out.
    EXPECT_EQ(ActionLines(logs.Lines()),
              std::vector<std::string>{"INFO re-enqueueing environment caught in deletion id=4 status=" +
                                       std::string(*back ? back : "\"\"")});
    // The queued copy says expunged, the status under which DeleteEnvironment queues a removal,
    // while the stored record stays at deleting. The two are meant to differ at this point.
    auto removal = stored;
    removal.Status = "expunged";
    EXPECT_EQ(Drain(queue), domain::Environments{removal});
    EXPECT_EQ(repo.All(), domain::Environments{stored}) << "the manager writes the statuses";
  }
}

// Killed records count towards numbering although they do not count against the limits, so an ID
// is not given out twice. The IDs 3, 7 and 5 move the counter to 3 and then 7; 5 is lower and
// causes neither a change nor a log line.
TEST_F(SynchronizeTest, CounterRisesToTheHighestStoredIDKilledIncluded) {
  fakes::FakeRepository repo({Record(3, "alice", "killed"), Record(7, "bob", "killed"),
                              Record(5, "carol", "killed")});
  fakes::FakeManager manager;
  Queue queue(5);
  {
    LogCapture logs(log::Level::Debug);
    Synchronize(queue, repo, manager);
    auto lines = logs.Lines();
    // The opposite filter to ActionLines: it keeps only the counter's lines.
    std::erase_if(lines, [](const std::string& l) { return !l.starts_with("DEBUG updating"); });
    EXPECT_EQ(lines, (std::vector<std::string>{"DEBUG updating counter value=3",
                                               "DEBUG updating counter value=7"}));
  }
  EXPECT_EQ(uid::Counter.load(), 7);
  EXPECT_EQ(manager.status_calls(), 3) << "the back end is asked about every record";

  LogCapture quiet;
  ASSERT_FALSE(CreateEnvironment("alice", "jupyter/scipy", "tiny", queue, repo, 5, 3, 1h));
  // The highest stored ID is 7, so the first new request gets 8.
  EXPECT_EQ(repo.All().back().ID, 8);
}

// With nothing stored the counter stays at 0, and the next request draws ID 1.
TEST_F(SynchronizeTest, EmptyStoreLogsNothingAndNumberingStartsAtOne) {
  fakes::FakeRepository repo;
  fakes::FakeManager manager;
  Queue queue(5);
  {
    LogCapture logs(log::Level::Debug);
    Synchronize(queue, repo, manager);
    EXPECT_TRUE(logs.Lines().empty());
  }
  EXPECT_EQ(uid::Counter.load(), 0);
  LogCapture quiet;
  ASSERT_FALSE(CreateEnvironment("alice", "jupyter/scipy", "tiny", queue, repo, 5, 3, 1h));
  EXPECT_EQ(repo.All().back().ID, 1);
}

// After a restart with a lower capacity, more records must go back on the queue than it has room
// for, and nothing consumes it yet: start-up must still finish, every record must reach the back end
// in store order, and a request made afterwards must come after them.
TEST_F(SynchronizeTest, MoreRecordsToRequeueThanTheQueueHoldsStillCompleteInOrder) {
  // Five of the seven go back on the queue: 1, 5 and 6 to be created, 3 and 7 to be removed.
  // Record 2 is killed and record 4 is running on both sides, so neither needs work.
  fakes::FakeRepository repo({
      Record(1, "alice", "enqueued"),
      Record(2, "bob", "killed"),
      Record(3, "carol", "expunged"),  // still running on the back end: to be removed
      Record(4, "dave", "running"),
      Record(5, "erin", "enqueued"),
      Record(6, "frank", "enqueued"),
      Record(7, "grace", "expunged"),
  });
  fakes::FakeManager manager;
  manager.SetStatus(3, "running");
  manager.SetStatus(4, "running");
  manager.SetStatus(7, "running");
  Queue queue(2);
  LogCapture logs;

  std::promise<void> done;
  auto finished = done.get_future();
  // Runs on its own thread so that a Synchronize blocked on the full queue shows up as a timeout
  // after ten seconds instead of hanging the test at this call.
  std::thread([&] {
    Synchronize(queue, repo, manager);
    done.set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "start-up must not wait on the queue";
  // Five records in a queue made for two: putting records back at start-up goes past the capacity
  // instead of waiting, since no consumer is running yet.
  EXPECT_EQ(queue.Len(), 5u);

  // A request made once serving has begun waits for room behind the re-queued records.
  std::thread later([&] {
    EXPECT_FALSE(CreateEnvironment("heidi", "jupyter/scipy", "tiny", queue, repo, 10, 3, 1h));
  });
  std::thread poll([&] { manager.Poll(queue, repo); });
  later.join();
  // Sent only after the later request has returned, which puts the stop record behind ID 8. Sent
  // earlier, it could end Poll before that creation was handled.
  queue.Enqueue(Record(fakes::FakeManager::stop_id, "", ""));
  poll.join();

  using Step = std::pair<std::int64_t, std::string>;
  // The store order 1, 3, 5, 6, 7 is kept across creations and removals, and the new request comes
  // last with ID 8, one above the highest stored ID.
  EXPECT_EQ(manager.handled(), (std::vector<Step>{{1, "create"}, {3, "remove"}, {5, "create"},
                                                  {6, "create"}, {7, "remove"}, {8, "create"}}));
  EXPECT_EQ(queue.Len(), 0u);
}

}  // namespace
}  // namespace tessivar::service
