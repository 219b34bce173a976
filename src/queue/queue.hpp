#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tessivar::queue {

// A bounded first-in-first-out queue of values. Enqueue waits while the queue is full and Dequeue
// while it is empty, both without time limit; with room 0 every hand-over waits until producer and
// consumer meet. Elements are stored by value. Safe for any number of producers and consumers.
template <typename T>
class Queue {
 public:
  // Names an element left waiting for room by EnqueueOrWait; 0 is never one.
  using Waiter = std::uint64_t;

  virtual ~Queue() = default;
  virtual T Dequeue() = 0;
  virtual void Enqueue(const T& element) = 0;
  virtual std::size_t Len() const = 0;
  // Places the element at the tail even when the queue is full. Only for start-up, before any
  // consumer runs: it lets synchronisation re-queue more records than the room, in order, ahead of
  // everything enqueued later. Later Enqueue calls wait until the queue is below its room again.
  virtual void Prefill(const T& element) = 0;

  // Enqueue without a waiting thread. With room (and nobody waiting before it) the element is
  // placed at once, `placed` runs before the call returns and the answer is 0. Otherwise the
  // element waits in line, holding no thread, and the answer names it: when a Dequeue makes room
  // it is placed, and `placed` runs on that Dequeue's thread outside the queue's lock, so it must
  // be short and must not touch the queue. This default blocks in Enqueue; FIFO does not.
  virtual Waiter EnqueueOrWait(const T& element, std::function<void()> placed) {
    Enqueue(element);
    placed();
    return 0;
  }
  // Takes a waiting element out of line: true when it was still waiting (its `placed` then never
  // runs), false when it was placed already or is unknown.
  virtual bool Withdraw(Waiter) { return false; }
};

}  // namespace tessivar::queue
