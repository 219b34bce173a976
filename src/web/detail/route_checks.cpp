/*
 * Checks unreachable environments in the background, one at a time. Schedule records the time and
 * the ID under the mutex and wakes a single worker, which takes IDs in order of arrival and
 * compares the back end's answer with the stored status before asking for a deletion. The list,
 * the times and the stop flag are shared between threads and are touched only with the mutex held.
 */
#include "web/detail/route_checks.hpp"

#include <optional>
#include <string>

#include "service/requests.hpp"
#include "support/log.hpp"

namespace tessivar::web::detail {

using std::chrono::steady_clock;

RouteChecks::RouteChecks(manager::Manager& manager, repository::Repository& repository,
                         queue::Queue<domain::Environment>& queue)
    : manager_(manager), repository_(repository), queue_(queue) {}

// Run looks at stopping_ before the list, so IDs still waiting are dropped, while a check already
// under way is waited for.
RouteChecks::~RouteChecks() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RouteChecks::Schedule(std::int64_t id) {
  const auto now = steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    auto it = asked_.find(id);
    // The time counts from queueing, not from the end of the check: an ID queued at second 0 is
    // ignored at second 9 and taken again at second 10.
    if (it != asked_.end() && now - it->second < kRecheckAfter) return;
    // Entries older than the recheck time say nothing any more: the map stays small.
    std::erase_if(asked_, [&](const auto& entry) { return now - entry.second >= kRecheckAfter; });
    asked_[id] = now;
    pending_.push_back(id);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

void RouteChecks::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    const std::int64_t id = pending_.front();
    pending_.pop_front();
    // Released for the check, which may block, so that Schedule does not hold up an I/O thread on
    // the mutex meanwhile.
    lock.unlock();
    Check(id);
    lock.lock();
  }
}

void RouteChecks::Check(std::int64_t id) {
  const std::optional<domain::Status> status = manager_.CurrentStatus(id);
  // An empty status also differs from Killed, so an environment whose state is unknown is left
  // alone.
  if (status != domain::Status::Killed) {
    log::Info("environment unreachable but not stopped", {{"id", id}, {"status", status ? status->Text() : ""}});
    return;
  }
  auto stored = repository_.Get(id);
  if (stored.err || stored.value.Status != domain::Status::Running) return;  // something else acted first
  log::Warn("environment stopped outside the portal; removing it", {{"id", id}});
  // May wait for room in the queue: only this thread waits.
  if (Error err = service::DeleteEnvironment(id, queue_, repository_, domain::ReasonBackEnd)) {
    log::Error("could not remove a stopped environment", {{"id", id}, {"err", err.text()}});
  }
}

}  // namespace tessivar::web::detail
