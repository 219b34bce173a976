#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/application.hpp"

namespace tessivar::http {

// How the worker threads are shared out between the lanes. Metrics and changes get a quarter each
// (at least one), pages the rest (at least one), so a burst of one kind waits in its own lane.
struct LaneThreads {
  unsigned pages = 1;
  unsigned changes = 1;
  unsigned metrics = 1;
};
LaneThreads SplitWorkers(unsigned total);

// The threads that run Application::HandleLater and open files: one fixed thread pool per lane.
// A task posted to a lane whose threads are all busy waits in that lane's line, never in another's.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned total);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <typename Task>
  void Post(Lane lane, Task&& task) {
    boost::asio::post(pool(lane), std::forward<Task>(task));
  }
  // Waits for every lane's threads to finish the tasks they have.
  void Join();

 private:
  boost::asio::thread_pool& pool(Lane lane) { return *pools_[static_cast<std::size_t>(lane)]; }

  LaneThreads split_;
  boost::asio::thread_pool pages_;
  boost::asio::thread_pool changes_;
  boost::asio::thread_pool metrics_;
  std::array<boost::asio::thread_pool*, 3> pools_;
};

}  // namespace tessivar::http
