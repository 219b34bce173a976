#pragma once

#include <atomic>
#include <chrono>

namespace tessivar::http {

// Says once in a while, not once per event, that something keeps happening: an attacker must not
// be able to fill the log.
class Occasional {
 public:
  // True for the first call and then at most once per `every`; `count` gives the calls since.
  bool Due(std::chrono::seconds every, long long& count) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const long long seen = seen_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto last = last_.load(std::memory_order_relaxed);
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(every).count();
    if (last != 0 && now - last < step) return false;
    if (!last_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
    count = seen;
    seen_.fetch_sub(seen, std::memory_order_relaxed);
    return true;
  }

 private:
  std::atomic<long long> last_{0};
  std::atomic<long long> seen_{0};
};

}  // namespace tessivar::http
