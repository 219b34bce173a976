/*
 * Counts each job from when it is handed in until its handler ends, so Drain can wait for the
 * count to reach zero.
 */
#include "manager/swarm/task_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace tessivar::manager::swarm {

TaskPool::TaskPool(std::size_t threads) : pool_(threads) {}

TaskPool::~TaskPool() {
  pool_.stop();
  pool_.join();
}

void TaskPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  boost::asio::post(pool_, [this, job = std::move(job)] {
    job();
    // Runs after the job, so a next step the job posts is counted before this one is released.
    Done();
  });
}

void TaskPool::After(std::chrono::milliseconds delay, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(pool_.get_executor(), delay);
  // The handler holds the timer, because destroying it would cancel the wait.
  timer->async_wait([this, timer, job = std::move(job)](const boost::system::error_code& ec) {
    if (!ec) job();
    Done();
  });
}

void TaskPool::Drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return pending_ == 0; });
}

void TaskPool::Done() {
  std::lock_guard lock(mu_);
  if (--pending_ == 0) idle_.notify_all();
}

}  // namespace tessivar::manager::swarm
