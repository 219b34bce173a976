/*
 * The state leaves Waiting once, under the mutex, and whoever moves it takes the callbacks into
 * locals, so a callback can call back into this object without deadlock.
 */
#include "http/pending_reply.hpp"

#include <utility>

namespace tessivar::http {

void PendingReply::Send(Response response) {
  Deliver deliver;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Waiting) return;
    state_ = State::Sent;
    deliver = std::move(deliver_);
    abandoned_ = nullptr;
  }
  deliver(std::move(response));
}

void PendingReply::OnAbandoned(std::function<void()> abandoned) {
  Runner run;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Sent) return;
    if (state_ == State::Waiting) {
      // A second call while waiting replaces the earlier work.
      abandoned_ = std::move(abandoned);
      return;
    }
    // Already abandoned: the work runs now, through a copy, since further calls need the runner
    // too.
    run = run_abandoned_;
  }
  run(std::move(abandoned));
}

void PendingReply::Abandon() {
  std::function<void()> abandoned;
  Runner run;
  // Outlives the lock, so whatever the callback holds is destroyed after the mutex is released.
  Deliver dropped;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Waiting) return;
    state_ = State::Abandoned;
    abandoned = std::move(abandoned_);
    run = run_abandoned_;
    dropped = std::move(deliver_);
  }
  if (abandoned) run(std::move(abandoned));
}

bool PendingReply::Settled() const {
  std::lock_guard lock(mu_);
  return state_ != State::Waiting;
}

}  // namespace tessivar::http
