#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "queue/detail/element_text.hpp"
#include "queue/queue.hpp"
#include "support/log.hpp"

namespace tessivar::queue {

// The bounded queue: a ring buffer of copies with a fixed room, one mutex and two condition
// variables; the ring only grows. Room 0 makes every Enqueue a hand-over: the element waits in a single slot, which Len
// does not count, until a Dequeue takes it, and only then does Enqueue return. Elements that
// Prefill placed beyond the room are counted by Len and leave first.
template <typename T>
class FIFO final : public Queue<T> {
 public:
  // The ring starts small and doubles as elements arrive, so a large room costs nothing until it
  // is used.
  explicit FIFO(std::size_t room) : room_(room), ring_(std::clamp<std::size_t>(room, 1, 16)) {}

  // Queue
  T Dequeue() override {
    std::optional<T> element;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return count_ > 0; });
      element = pop();
    }
    // Room 0: the producer whose element this was waits for its ticket to be taken.
    if (room_ == 0) {
      not_full_.notify_all();
    } else {
      not_full_.notify_one();
    }
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("dequeueing item", {{"element", detail::ElementText(*element)}});
    }
    return std::move(*element);
  }

  void Enqueue(const T& element) override {
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("enqueuing item", {{"element", detail::ElementText(element)}});
    }
    std::unique_lock lock(mu_);
    // Below the room; a hand-over queue takes one element at a time once any prefill is gone.
    const std::size_t limit = room_ > 0 ? room_ : 1;
    not_full_.wait(lock, [&] { return count_ < limit; });
    const std::uint64_t ticket = push(element);
    not_empty_.notify_one();
    if (room_ == 0) {
      handover_ticket_ = ticket;
      not_full_.wait(lock, [&] { return taken_ >= ticket; });
    }
  }

  std::size_t Len() const override {
    std::lock_guard lock(mu_);
    // A hand-over element in the slot is not waiting in the queue: its producer is.
    return count_ - (handover_ticket_ > taken_ ? 1 : 0);
  }

  void Prefill(const T& element) override {
    {
      std::lock_guard lock(mu_);
      push(element);
    }
    not_empty_.notify_one();
  }

 private:
  // Appends under mu_, growing the ring when it is full. Returns the
  // element's ticket: its number in the order of arrival, counted from 1.
  std::uint64_t push(const T& element) {
    if (count_ == ring_.size()) grow();
    ring_[(head_ + count_) % ring_.size()].emplace(element);
    ++count_;
    return taken_ + count_;
  }

  T pop() {
    std::optional<T>& slot = ring_[head_];
    T element = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    ++taken_;
    return element;
  }

  void grow() {
    std::vector<std::optional<T>> bigger(ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  const std::size_t room_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;  // also "a hand-over was taken" when room_ is 0
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t taken_ = 0;  // elements dequeued so far
  std::uint64_t handover_ticket_ = 0;  // room 0: the ticket of the last hand-over element
};

template <typename T>
std::unique_ptr<FIFO<T>> NewFIFO(std::size_t room) {
  return std::make_unique<FIFO<T>>(room);
}

}  // namespace tessivar::queue
