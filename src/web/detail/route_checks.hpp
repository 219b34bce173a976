#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "domain/environment.hpp"
#include "manager/manager.hpp"
#include "queue/queue.hpp"
#include "repository/repository.hpp"

namespace tessivar::web::detail {

// Looks into environments whose server the relay could not reach although the store shows them
// running. The back end is asked on a thread of this object's own (the question may block on the
// platform); an environment the platform reports stopped or gone is removed the way a deletion
// removes it, so its route goes and the store ends at "killed". Each environment is asked about at
// most once per `kRecheckAfter`, however many requests fail in the meantime.
class RouteChecks {
 public:
  static constexpr std::chrono::seconds kRecheckAfter{10};

  RouteChecks(manager::Manager& manager, repository::Repository& repository,
              queue::Queue<domain::Environment>& queue);
  ~RouteChecks();
  RouteChecks(const RouteChecks&) = delete;
  RouteChecks& operator=(const RouteChecks&) = delete;

  // Queues a check of the environment; returns at once (runs on I/O threads).
  void Schedule(std::int64_t id);

 private:
  void Run();
  void Check(std::int64_t id);

  manager::Manager& manager_;
  repository::Repository& repository_;
  queue::Queue<domain::Environment>& queue_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::int64_t> pending_;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> asked_;  // when each was last queued
  bool stopping_ = false;
  std::thread thread_;  // started with the first check
};

}  // namespace tessivar::web::detail
