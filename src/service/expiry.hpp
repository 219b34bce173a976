#pragma once

#include <chrono>
#include <functional>

#include "repository/repository.hpp"
#include "service/clock.hpp"
#include "service/requests.hpp"

namespace tessivar::service {

// How often the expiry task sweeps.
inline constexpr std::chrono::seconds ExpiryInterval{20};

// One sweep: every active record whose expiry lies strictly before now (read once) and that is not
// already on its way out ("expunged", "deleting") is marked "expunged" in the store and queued for
// removal, in store order. May wait while the queue is full.
void DiscardEnvironments(EnvironmentQueue& queue, repository::Repository& repo,
                         const Clock& now = SystemNow);

// When the periodic sweeps start. Ticks fall on a fixed grid (origin + k * period); the first
// sweep is at origin + period. Sweeps never overlap: a tick that falls while a sweep runs is kept,
// so the next sweep starts as soon as the current one returns, and any further ticks missed
// meanwhile are dropped, after which sweeps fall on the grid again.
class ExpirySchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ExpirySchedule(TimePoint origin, std::chrono::nanoseconds period);

  // When the next sweep is due.
  TimePoint Due() const { return due_; }
  // Records that the sweep that started at Due() returned at `finished`.
  void SweepFinished(TimePoint finished);

 private:
  std::chrono::nanoseconds period_;
  TimePoint tick_;  // the grid tick that the sweep starting at due_ consumes
  TimePoint due_;
};

// The monotonic time the expiry task waits on; a seam so tests can run the loop without sleeping.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void SleepUntil(std::chrono::steady_clock::time_point when) = 0;
};

// Runs `sweep` on the schedule above until `more` returns false (checked before each wait).
void RunExpiryLoop(Timer& timer, std::chrono::nanoseconds period, const std::function<void()>& sweep,
                   const std::function<bool()>& more);

// Starts the expiry task on a background thread for the life of the process: DiscardEnvironments
// every ExpiryInterval, the first one ExpiryInterval after this call. Both collaborators must
// outlive the process's serving phase (they do: nothing is torn down).
void StartExpiryTask(EnvironmentQueue& queue, repository::Repository& repo);

}  // namespace tessivar::service
