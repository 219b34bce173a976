#pragma once

#include <cstddef>
#include <deque>
#include <stdexcept>

#include "domain/environment.hpp"
#include "queue/queue.hpp"

namespace tessivar::fakes {

// What ListQueue throws once every record is handed out: a manager's Poll loop never ends on its
// own, so a test drives it this way and expects the throw.
struct Drained : std::runtime_error {
  Drained() : std::runtime_error("drained") {}
};

// A queue that hands out the records put in it, in order, then throws Drained.
struct ListQueue final : queue::Queue<domain::Environment> {
  std::deque<domain::Environment> items;
  domain::Environment Dequeue() override {
    if (items.empty()) throw Drained();
    auto e = items.front();
    items.pop_front();
    return e;
  }
  void Enqueue(const domain::Environment& e) override { items.push_back(e); }
  std::size_t Len() const override { return items.size(); }
  void Prefill(const domain::Environment& e) override { items.push_back(e); }
};

}  // namespace tessivar::fakes
