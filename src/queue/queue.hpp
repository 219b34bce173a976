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
};

}  // namespace tessivar::queue
