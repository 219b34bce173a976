#include "http/timers.hpp"

namespace tessivar::http {

void Deadline::Set(std::chrono::milliseconds after) {
  if (after.count() <= 0) {
    set_ = false;
    return;
  }
  due_ = Clock::now() + after;
  set_ = true;
  // A timer already waiting for an earlier time wakes up then and waits for the rest.
  if (!waiting_ || waiting_until_ > due_) Wait();
}

void Deadline::Wait() {
  waiting_ = true;
  waiting_until_ = due_;
  timer_.expires_at(due_);  // cancels an earlier wait, whose callback then sees an old generation
  timer_.async_wait([this, owner = owner_, generation = ++generation_](const boost::system::error_code& ec) {
    const auto alive = owner.lock();
    if (!alive || ec || generation != generation_) return;
    waiting_ = false;
    if (!set_) return;
    if (Clock::now() < due_) {
      Wait();
      return;
    }
    set_ = false;
    if (expired_) expired_();
  });
}

}  // namespace tessivar::http
