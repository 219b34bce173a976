#pragma once

#include <cstddef>

namespace tessivar::queue {

// A bounded first-in-first-out queue of values. Enqueue waits while the queue is full and Dequeue
// while it is empty, both without time limit; with room 0 every hand-over waits until producer and
// consumer meet. Elements are stored by value. Safe for any number of producers and consumers.
template <typename T>
class Queue {
 public:
  virtual ~Queue() = default;
  virtual T Dequeue() = 0;
  virtual void Enqueue(const T& element) = 0;
  virtual std::size_t Len() const = 0;
  // Places the element at the tail even when the queue is full. Only for start-up, before any
  // consumer runs: it lets synchronisation re-queue more records than the room, in order, ahead of
  // everything enqueued later. Later Enqueue calls wait until the queue is below its room again.
  virtual void Prefill(const T& element) = 0;
};

}  // namespace tessivar::queue
