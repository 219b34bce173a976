#pragma once

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace tessivar::manager::swarm {

// Where the Swarm manager's per-environment work runs: a few threads that make the (blocking)
// Engine API calls, and timers for the waits between them. A task that waits holds a timer and its
// own small state, never a thread, so hundreds of environments being created at once cost hundreds
// of small objects and no more threads than the pool has.
class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `job` on a pool thread.
  void Post(std::function<void()> job);
  // Runs `job` on a pool thread once `delay` has passed; no thread waits meanwhile.
  void After(std::chrono::milliseconds delay, std::function<void()> job);
  // Blocks until no job is queued, waiting or running (a job that schedules the next step of its
  // task keeps the pool busy). For tests and orderly ends.
  void Drain();

 private:
  void Done();

  boost::asio::thread_pool pool_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

}  // namespace tessivar::manager::swarm
