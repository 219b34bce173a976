/*
 * Pins down the blocking queue: order, waiting when full or empty, hand-over with room zero,
 * prefilling past the room, waiting in line without a thread, and debug logging. Calls expected to
 * block run on a second thread, while the test thread makes the opposite call that should release
 * them. Blocking is shown by a call not returning within 100 ms, and release by joining it. Len()
 * counts the elements held and InLine() those still waiting for a place.
 */
#include "queue/fifo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "domain/environment.hpp"
#include "support/log.hpp"
#include "testing/environment.hpp"
#include "testing/log_capture.hpp"

namespace tessivar::queue {
namespace {

using namespace std::chrono_literals;
using domain::Environment;

using tessivar::testing::Env;
using tessivar::testing::Logged;

// Runs `work` on another thread; Finished() says whether it has returned yet.
class Background {
 public:
  template <typename F>
  explicit Background(F work) : result_(std::async(std::launch::async, std::move(work))) {}
  bool Finished() { return result_.wait_for(0s) == std::future_status::ready; }
  // A blocked call is still blocked after a while (a wrong wake-up would have let it through).
  bool StillBlocked() { return result_.wait_for(100ms) == std::future_status::timeout; }
  // Rethrows whatever the work threw. It can be called once only, since get() leaves the future
  // without a result to wait for.
  void Join() { result_.get(); }

 private:
  // A future from std::async waits in its destructor until the work returns. A Background
  // therefore has to be declared after the queue it uses, so that it is destroyed first, and its
  // call must be released before the scope ends or the test hangs.
  std::future<void> result_;
};

TEST(FIFO, ElementsLeaveInOrderAsCopies) {
  auto queue = NewFIFO<Environment>(3);
  Environment env = Env(1);
  queue->Enqueue(env);
  env.Status = "running";  // the queue holds its own copy
  queue->Enqueue(Env(2));
  queue->Enqueue(Env(3));
  EXPECT_EQ(queue->Len(), 3u);
  EXPECT_EQ(queue->Dequeue(), Env(1));
  EXPECT_EQ(queue->Dequeue().ID, 2);
  EXPECT_EQ(queue->Dequeue().ID, 3);
  EXPECT_EQ(queue->Len(), 0u);
}

TEST(FIFO, EnqueueOnAFullQueueWaitsForADequeue) {
  auto queue = NewFIFO<Environment>(2);
  queue->Enqueue(Env(1));
  queue->Enqueue(Env(2));
  Background third([&] { queue->Enqueue(Env(3)); });
  EXPECT_TRUE(third.StillBlocked());
  EXPECT_EQ(queue->Len(), 2u);
  EXPECT_EQ(queue->Dequeue().ID, 1);
  third.Join();
  // The count is 2 on both sides of the hand-over: element 1 left and element 3 took its place.
  // Reading it before the join could catch the moment between the two.
  EXPECT_EQ(queue->Len(), 2u);
  EXPECT_EQ(queue->Dequeue().ID, 2);
  EXPECT_EQ(queue->Dequeue().ID, 3);
}

TEST(FIFO, DequeueOnAnEmptyQueueWaitsForAnElement) {
  auto queue = NewFIFO<Environment>(1);
  std::int64_t got = 0;
  Background consumer([&] { got = queue->Dequeue().ID; });
  EXPECT_TRUE(consumer.StillBlocked());
  queue->Enqueue(Env(7));
  consumer.Join();
  EXPECT_EQ(got, 7);
}

TEST(FIFO, RoomZeroHandsOverOnlyWhenProducerAndConsumerMeet) {
  auto queue = NewFIFO<Environment>(0);
  Background producer([&] { queue->Enqueue(Env(1)); });
  EXPECT_TRUE(producer.StillBlocked()) << "nobody has taken the element yet";
  EXPECT_EQ(queue->Len(), 0u);
  Background second([&] { queue->Enqueue(Env(2)); });
  EXPECT_TRUE(second.StillBlocked());
  EXPECT_EQ(queue->Len(), 0u);

  const std::int64_t first = queue->Dequeue().ID;
  const std::int64_t next = queue->Dequeue().ID;
  producer.Join();
  second.Join();
  // The two producers run on separate threads and the test does not fix which is served first, so
  // it compares the smaller and the larger id instead of the sequence.
  EXPECT_EQ(std::min(first, next), 1);
  EXPECT_EQ(std::max(first, next), 2);
  EXPECT_EQ(queue->Len(), 0u);
}

TEST(FIFO, PrefillGoesPastTheRoomAndLaterEnqueuesWaitBelowIt) {
  for (std::size_t room : {0u, 2u}) {
    SCOPED_TRACE("room " + std::to_string(room));
    auto queue = NewFIFO<Environment>(room);
    for (std::int64_t id = 1; id <= 4; ++id) queue->Prefill(Env(id));
    EXPECT_EQ(queue->Len(), 4u);
    Background late([&] { queue->Enqueue(Env(5)); });
    EXPECT_TRUE(late.StillBlocked());
    std::vector<std::int64_t> order;
    for (int i = 0; i < 4; ++i) {
      order.push_back(queue->Dequeue().ID);
      // A waiting Enqueue gets in only once fewer elements than the room are left, or none with
      // room 0. With room 0 this checks after dequeues 1, 2 and 3, while 3, 2 and 1 elements
      // remain; with room 2 it checks after the first only, while 3 remain.
      if (i < 3 - static_cast<int>(room)) {
        EXPECT_TRUE(late.StillBlocked()) << "after " << i + 1;
      }
    }
    // The fifth dequeue takes the late element, which must come out behind all four prefilled
    // ones.
    order.push_back(queue->Dequeue().ID);
    late.Join();
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(queue->Len(), 0u);
  }
}

TEST(FIFO, ConcurrentProducersDeliverEveryElementOnceInEachProducersOrder) {
  for (std::size_t room : {0u, 1u, 5u}) {
    SCOPED_TRACE("room " + std::to_string(room));
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    auto queue = NewFIFO<std::int64_t>(room);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // Each value carries its producer: number 5 of producer 3 is 3 * 2000 + 5 = 6005, and 6005
        // / 2000 gives 3 again on the consumer side.
        for (int i = 0; i < kEach; ++i) queue->Enqueue(std::int64_t{p} * kEach + i);
      });
    }
    // Starts at -1 because the first value of producer 0 is 0 and must count as in order.
    std::vector<std::int64_t> last(kProducers, -1);
    std::vector<int> seen(kProducers * kEach, 0);
    int out_of_order = 0;
    // Takes exactly as many elements as are produced, so a lost one would leave the last Dequeue
    // waiting. The producers are joined only afterwards: with so little room they cannot finish
    // until the queue is drained.
    for (int i = 0; i < kProducers * kEach; ++i) {
      const std::int64_t v = queue->Dequeue();
      const std::int64_t p = v / kEach;
      if (v <= last[static_cast<std::size_t>(p)]) ++out_of_order;
      last[static_cast<std::size_t>(p)] = v;
      ++seen[static_cast<std::size_t>(v)];
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(out_of_order, 0);
    // Every slot must hold exactly 1; an element delivered twice shows up as a 2 and lowers this
    // count.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kProducers * kEach);
    EXPECT_EQ(queue->Len(), 0u);
  }
}

// EnqueueOrWait: placed at once when there is room; otherwise in line without a thread, placed by
// the Dequeue that makes room (its callback on that thread), in arrival order with blocked
// Enqueue calls, and withdrawable until then.
TEST(FIFO, EnqueueOrWaitStandsInLineWithoutAThreadAndCanBeWithdrawn) {
  auto queue = NewFIFO<Environment>(1);
  std::vector<std::int64_t> placed;
  // The id is captured by value because the callback may run long after note() has returned; the
  // list is shared by reference so that all callbacks append to the same one.
  auto note = [&](std::int64_t id) { return [&placed, id] { placed.push_back(id); }; };

  EXPECT_EQ(queue->EnqueueOrWait(Env(1), note(1)), 0u) << "room: placed at once";
  EXPECT_EQ(placed, (std::vector<std::int64_t>{1}));
  const auto second = queue->EnqueueOrWait(Env(2), note(2));
  const auto third = queue->EnqueueOrWait(Env(3), note(3));
  ASSERT_NE(second, 0u);
  ASSERT_NE(third, 0u);
  EXPECT_EQ(queue->Len(), 1u);
  EXPECT_EQ(queue->InLine(), 2u);

  // A blocked Enqueue joins the same line, behind the two.
  Background blocked([&] { queue->Enqueue(Env(4)); });
  while (queue->InLine() < 3) std::this_thread::sleep_for(1ms);

  // With 2, 3 and 4 in line behind element 1, withdrawing 2 puts 3 at the head. The next Dequeue
  // then returns 1 and places 3, which fills the single room again and keeps 4 waiting.
  EXPECT_TRUE(queue->Withdraw(second));
  EXPECT_FALSE(queue->Withdraw(second)) << "only once";
  EXPECT_EQ(queue->Dequeue().ID, 1);
  EXPECT_EQ(placed, (std::vector<std::int64_t>{1, 3})) << "the withdrawn one is never placed";
  EXPECT_FALSE(queue->Withdraw(third)) << "placed already";
  EXPECT_TRUE(blocked.StillBlocked());
  EXPECT_EQ(queue->Dequeue().ID, 3);
  EXPECT_EQ(queue->Dequeue().ID, 4);
  blocked.Join();
  EXPECT_EQ(queue->Len(), 0u);
  EXPECT_EQ(queue->InLine(), 0u);
  // A number that belongs to no waiter is refused without any other effect being needed.
  EXPECT_FALSE(queue->Withdraw(12345));
}

TEST(FIFO, EnqueueOrWaitOnAHandOverQueueIsPlacedWhenItHoldsTheSlot) {
  auto queue = NewFIFO<Environment>(0);
  int placed = 0;
  EXPECT_EQ(queue->EnqueueOrWait(Env(1), [&] { ++placed; }), 0u);
  EXPECT_EQ(queue->Len(), 0u) << "the slot is not counted";
  const auto waiter = queue->EnqueueOrWait(Env(2), [&] { ++placed; });
  EXPECT_NE(waiter, 0u);
  EXPECT_EQ(placed, 1);
  // Taking element 1 frees the slot, and the same call places element 2 there, so its callback has
  // run before anyone asks for element 2.
  EXPECT_EQ(queue->Dequeue().ID, 1);
  EXPECT_EQ(placed, 2);
  EXPECT_EQ(queue->Dequeue().ID, 2);
}

TEST(FIFO, LogsTheWholeRecordAtDebug) {
  auto queue = NewFIFO<Environment>(1);
  const std::string lines = Logged([&] {
    queue->Enqueue(Env(3));
    queue->Dequeue();
  });

  std::string element;
  log::AppendValue(element, domain::ToText(Env(3)));
  // The newline in the searched text makes the element the last field of its record, so extra
  // fields behind it would fail the test.
  EXPECT_NE(lines.find("DEBUG enqueuing item element=" + element + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("DEBUG dequeueing item element=" + element + "\n"), std::string::npos) << lines;

  const std::string above_debug = Logged([&] {
    queue->Enqueue(Env(4));
    queue->Dequeue();
  }, log::Level::Info);
  EXPECT_EQ(above_debug, "") << "nothing above debug";
}

}  // namespace
}  // namespace tessivar::queue
