/*
 * Keeps one atomic last-use clock per environment ID: Slot finds or makes it, Touch stamps it
 * through Slot, and Last reads it without making one.
 */
#include "service/activity.hpp"

#include <time.h>

#include <mutex>

namespace tessivar::service {

ActivityBoard::Clock& ActivityBoard::Slot(std::int64_t id) {
  {
    std::shared_lock lock(mu_);
    if (auto it = clocks_.find(id); it != clocks_.end()) return *it->second;
  }
  // Another thread may have made the clock between the two locks, so this looks again. The
  // unique_ptr keeps the clock's address fixed when the map rehashes.
  std::unique_lock lock(mu_);
  auto& clock = clocks_[id];
  if (!clock) clock = std::make_unique<Clock>(0);
  return *clock;
}

void ActivityBoard::Touch(std::int64_t id, std::int64_t seconds) { Stamp(Slot(id), seconds); }

std::optional<std::int64_t> ActivityBoard::Last(std::int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = clocks_.find(id);
  if (it == clocks_.end()) return std::nullopt;
  const std::int64_t seconds = it->second->load(std::memory_order_relaxed);
  if (seconds == 0) return std::nullopt;
  return seconds;
}

std::int64_t CoarseNowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

}  // namespace tessivar::service
