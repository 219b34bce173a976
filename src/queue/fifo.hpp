#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
// variables; the ring only grows. Room 0 makes every Enqueue a hand-over: the element waits in a
// single slot, which Len does not count, until a Dequeue takes it, and only then does Enqueue
// return. Elements that Prefill placed beyond the room are counted by Len and leave first.
//
// Producers that find the queue full stand in one line, in order of arrival, whether they wait
// in Enqueue (a thread asleep) or came through EnqueueOrWait (no thread, a callback): each Dequeue
// that makes room places the first in line, so a waiting launch is never overtaken. An element
// placed from the line into a hand-over slot counts as placed for EnqueueOrWait at that moment.
template <typename T>
class FIFO final : public Queue<T> {
 public:
  using typename Queue<T>::Waiter;

  // The ring starts small and doubles as elements arrive, so a large room costs nothing until it
  // is used.
  explicit FIFO(std::size_t room) : room_(room), ring_(std::clamp<std::size_t>(room, 1, 16)) {}

  // Queue
  T Dequeue() override {
    std::optional<T> element;
    std::function<void()> placed;
    bool refilled = false;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return count_ > 0; });
      element = pop();
      refilled = placeFirstInLine(placed);
    }
    // Blocked producers wait for their own placement (and, with room 0, for their ticket to be
    // taken): every one of them checks its own condition.
    not_full_.notify_all();
    if (refilled) not_empty_.notify_one();
    if (placed) placed();
    log::Debug("dequeueing item", [&] { return log::FieldList{{"element", detail::ElementText(*element)}}; });
    return std::move(*element);
  }

  void Enqueue(const T& element) override {
    log::Debug("enqueuing item", [&] { return log::FieldList{{"element", detail::ElementText(element)}}; });
    std::unique_lock lock(mu_);
    std::uint64_t ticket = 0;
    if (line_.empty() && count_ < limit()) {
      ticket = place(element);
      not_empty_.notify_one();
    } else {
      bool placed = false;
      line_.push_back(Waiting{++last_waiter_, element, {}, &placed, &ticket});
      not_full_.wait(lock, [&] { return placed; });
    }
    if (room_ == 0) not_full_.wait(lock, [&] { return taken_ >= ticket; });
  }

  Waiter EnqueueOrWait(const T& element, std::function<void()> placed) override {
    log::Debug("enqueuing item", [&] { return log::FieldList{{"element", detail::ElementText(element)}}; });
    {
      std::unique_lock lock(mu_);
      if (!line_.empty() || count_ >= limit()) {
        line_.push_back(Waiting{++last_waiter_, element, std::move(placed), nullptr, nullptr});
        return last_waiter_;
      }
      place(element);
    }
    not_empty_.notify_one();
    placed();
    return 0;
  }

  bool Withdraw(Waiter waiter) override {
    std::lock_guard lock(mu_);
    const auto found = std::find_if(line_.begin(), line_.end(), [&](const Waiting& w) {
      return w.id == waiter && w.blocked == nullptr;
    });
    if (found == line_.end()) return false;
    line_.erase(found);
    return true;
  }

  std::size_t Len() const override {
    std::lock_guard lock(mu_);
    // A hand-over element in the slot is not waiting in the queue: its producer is.
    return count_ - (handover_ticket_ > taken_ ? 1 : 0);
  }

  // Producers standing in line for room, blocked or not.
  std::size_t InLine() const {
    std::lock_guard lock(mu_);
    return line_.size();
  }

  void Prefill(const T& element) override {
    {
      std::lock_guard lock(mu_);
      push(element);
    }
    not_empty_.notify_one();
  }

 private:
  // A producer in line. A blocked Enqueue is woken through `blocked` and learns its ticket;
  // one that came through EnqueueOrWait has its `placed` run instead.
  struct Waiting {
    Waiter id;
    T element;
    std::function<void()> placed;
    bool* blocked;
    std::uint64_t* ticket;
  };

  // Below the room; a hand-over queue takes one element at a time once any prefill is gone.
  std::size_t limit() const { return room_ > 0 ? room_ : 1; }

  // Puts an element in under mu_; with room 0 it is the hand-over element.
  std::uint64_t place(const T& element) {
    const std::uint64_t ticket = push(element);
    if (room_ == 0) handover_ticket_ = ticket;
    return ticket;
  }

  // Under mu_, after a Dequeue: the first in line takes the room, if there is room. `placed` gets
  // the callback to run once the lock is released.
  bool placeFirstInLine(std::function<void()>& placed) {
    if (line_.empty() || count_ >= limit()) return false;
    Waiting first = std::move(line_.front());
    line_.pop_front();
    const std::uint64_t ticket = place(first.element);
    if (first.blocked != nullptr) {
      *first.ticket = ticket;
      *first.blocked = true;
    } else {
      placed = std::move(first.placed);
    }
    return true;
  }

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
  std::condition_variable not_full_;  // also "placed from the line" and "a hand-over was taken"
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t taken_ = 0;  // elements dequeued so far
  std::uint64_t handover_ticket_ = 0;  // room 0: the ticket of the last hand-over element
  std::deque<Waiting> line_;  // producers waiting for room, first come first placed
  Waiter last_waiter_ = 0;
};

template <typename T>
std::unique_ptr<FIFO<T>> NewFIFO(std::size_t room) {
  return std::make_unique<FIFO<T>>(room);
}

}  // namespace tessivar::queue
