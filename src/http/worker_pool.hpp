#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/application.hpp"

namespace tessivar::http {

// How the worker threads are shared out between the lanes. Metrics and changes get a quarter each
// (at least one), sign-in an eighth but never more than half the machine's `cores` (at least one:
// its work is all CPU, so a burst of sign-ins busy on every core would leave the I/O threads only
// what the scheduler's priorities give back; with half the cores at most, the relay always has
// cores of its own), pages the rest (at least one), so a burst of one kind waits in its own lane.
// `cores` 0: not known, no bound.
struct LaneThreads {
  unsigned pages = 1;
  unsigned changes = 1;
  unsigned metrics = 1;
  unsigned sign_in = 1;
};
LaneThreads SplitWorkers(unsigned total, unsigned cores);

// The threads that run Application::HandleLater and open files: one fixed thread pool per lane.
// A task posted to a lane whose threads are all busy waits in that lane's line, never in another's.
// Each lane counts the tasks it holds, so the application can refuse work before a line grows.
class WorkerPool final : public LaneLoad {
 public:
  explicit WorkerPool(unsigned total);
  // How much lower than the process the sign-in lane's threads run (a nice value).
  static constexpr int kSignInNice = 5;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <typename Task>
  void Post(Lane lane, Task&& task) {
    std::atomic<std::size_t>& holding = holding_[index(lane)];
    holding.fetch_add(1, std::memory_order_relaxed);
    boost::asio::post(pool(lane), [&holding, task = std::forward<Task>(task)]() mutable {
      struct Done {
        std::atomic<std::size_t>& holding;
        ~Done() { holding.fetch_sub(1, std::memory_order_relaxed); }
      } done{holding};
      task();
    });
  }
  // Waits for every lane's threads to finish the tasks they have.
  void Join();

  // LaneLoad
  std::size_t Holding(Lane lane) const override { return holding_[index(lane)].load(std::memory_order_relaxed); }
  const LaneThreads& Threads() const { return split_; }

 private:
  static std::size_t index(Lane lane) { return static_cast<std::size_t>(lane); }
  boost::asio::thread_pool& pool(Lane lane) { return *pools_[index(lane)]; }

  LaneThreads split_;
  boost::asio::thread_pool pages_;
  boost::asio::thread_pool changes_;
  boost::asio::thread_pool metrics_;
  boost::asio::thread_pool sign_in_;
  std::array<boost::asio::thread_pool*, kLaneCount> pools_;
  std::array<std::atomic<std::size_t>, kLaneCount> holding_{};
};

}  // namespace tessivar::http
