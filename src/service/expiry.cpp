#include "service/expiry.hpp"

#include <string>
#include <thread>

#include "service/removals.hpp"
#include "support/log.hpp"

namespace tessivar::service {
namespace {

class SteadyTimer final : public Timer {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(std::chrono::steady_clock::time_point when) override {
    std::this_thread::sleep_until(when);
  }
};

std::string FormatSeconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

void DiscardEnvironments(EnvironmentQueue& queue, repository::Repository& repo, const Clock& now) {
  log::Debug("checking for and discarding expired environments..");
  const Timestamp at = now();
  for (domain::Environment& env : repo.AllActive()) {
    if (!Before(env.Expiry, at)) continue;
    if (env.Status == domain::Status::Expunged || env.Status == domain::Status::Deleting) continue;
    log::Info("discarding environment", {{"id", env.ID},
                                         {"user", env.User},
                                         {"expiry", FormatRFC3339(env.Expiry)},
                                         {"reason", domain::ReasonExpired}});
    env.Status = domain::Status::Expunged;
    env.Reason = std::string(domain::ReasonExpired);
    repo.Update(env);
    CountRemoval(domain::ReasonExpired);
    queue.Enqueue(env);
  }
}

ExpirySchedule::ExpirySchedule(TimePoint origin, std::chrono::nanoseconds period)
    : period_(period), tick_(origin + period), due_(tick_) {}

void ExpirySchedule::SweepFinished(TimePoint finished) {
  const TimePoint next = tick_ + period_;
  if (finished < next) {
    tick_ = next;
    due_ = next;
    return;
  }
  // At least one tick fell during the sweep: the first is kept and starts the next sweep at once;
  // the rest are dropped. Later ticks stay on the grid: the one this immediate sweep consumes is
  // the last grid tick not after `finished`, so the tick after it is the next one that can count.
  const auto missed = (finished - tick_) / period_;
  tick_ += missed * period_;
  due_ = finished;
}

void RunExpiryLoop(Timer& timer, std::chrono::nanoseconds period, const std::function<void()>& sweep,
                   const std::function<bool()>& more) {
  ExpirySchedule schedule(timer.Now(), period);
  while (more()) {
    timer.SleepUntil(schedule.Due());
    sweep();
    schedule.SweepFinished(timer.Now());
  }
}

void StartExpiryTask(EnvironmentQueue& queue, repository::Repository& repo) {
  std::thread([&queue, &repo] {
    log::Debug("configured environment expiry", {{"interval", FormatSeconds(ExpiryInterval)}});
    SteadyTimer timer;
    RunExpiryLoop(
        timer, ExpiryInterval, [&] { DiscardEnvironments(queue, repo); }, [] { return true; });
  }).detach();
}

}  // namespace tessivar::service
