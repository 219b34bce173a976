#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace tessivar::service {

// When each environment was last used, in whole seconds since the epoch: one atomic clock per
// environment that the relay stamps on every request it relays and every message a client sends
// through an upgraded connection, and that the lifetime task reads. Clocks are made once per
// environment and never freed, so the relay may keep a pointer to one for as long as a WebSocket
// lives; stamping it is a load and, at most once a second, a store: no lock, no allocation.
class ActivityBoard {
 public:
  using Clock = std::atomic<std::int64_t>;

  // The environment's clock, made (reading 0: never used) on the first call for it.
  Clock& Slot(std::int64_t id);
  // Moves the environment's clock forward to `seconds`; never back.
  void Touch(std::int64_t id, std::int64_t seconds);
  // The last use recorded, or nothing before the first Touch or stamp.
  std::optional<std::int64_t> Last(std::int64_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::int64_t, std::unique_ptr<Clock>> clocks_;
};

// The hot path's stamp: a store only when the clock lags behind `seconds`.
inline void Stamp(ActivityBoard::Clock& clock, std::int64_t seconds) {
  std::int64_t seen = clock.load(std::memory_order_relaxed);
  while (seen < seconds && !clock.compare_exchange_weak(seen, seconds, std::memory_order_relaxed)) {
  }
}

// Seconds since the epoch from the kernel's coarse clock (a few milliseconds' resolution, and
// cheaper than the precise one): what the relay stamps with.
std::int64_t CoarseNowSeconds();

}  // namespace tessivar::service
