#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessivar::http {

// One connection's time bound. Moving the bound later (each read of a body moves it) only notes
// the new time: the timer is not touched until it fires early and waits again for the rest, so
// keeping a bound costs a clock read per step, not a timer operation.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(boost::asio::io_context& io) : timer_(io) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // `expired` runs on the timer's thread when a bound passes, and only while `owner` lives (the
  // timer's callbacks hold it weakly, so a waiting timer never keeps a connection alive).
  void Watch(std::weak_ptr<void> owner, std::function<void()> expired) {
    owner_ = std::move(owner);
    expired_ = std::move(expired);
  }
  // Ends the bound `after` from now; zero or less means none.
  void Set(std::chrono::milliseconds after);
  // No bound until the next Set.
  void Clear() { set_ = false; }
  bool active() const { return set_; }

 private:
  void Wait();

  boost::asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> expired_;
  Clock::time_point due_{};
  Clock::time_point waiting_until_{};
  std::uint64_t generation_ = 0;
  bool set_ = false;
  bool waiting_ = false;
};

}  // namespace tessivar::http
