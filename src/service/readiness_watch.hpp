#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "manager/manager.hpp"
#include "service/launch_progress.hpp"

namespace tessivar::service {

// Whether an environment's server answers at `target`: any HTTP answer counts, a redirect or a
// refusal included; a connection refused, closed unanswered or timed out does not.
using ServingProbe = std::function<bool(const manager::RelayTarget& target, std::int64_t id)>;

// Sends "GET /_/{id}/" to the target and waits at most `timeout` for an HTTP status line.
bool ProbeHTTP(const manager::RelayTarget& target, std::int64_t id,
               std::chrono::milliseconds timeout = std::chrono::seconds(2));

// One round of the watch: each launch in the "starting" phase that has a route is probed, and one
// that answers is marked serving. With `check_workloads`, the back end also looks at the
// workloads of those that do not answer yet, so one that exited is reported failed. A launch whose
// environment is being removed (or gone from the store) is dropped from the board instead: its
// workload stopping is no failure of the launch.
void WatchStartingOnce(LaunchProgress& progress, manager::Manager& manager, const repository::Repository& repo,
                       const ServingProbe& probe, bool check_workloads);

// The readiness watch: a thread of its own that runs a round every `interval`, asking the back end
// about the workloads every fifth round. Lives until the process ends.
void StartReadinessWatch(LaunchProgress& progress, manager::Manager& manager, const repository::Repository& repo,
                         std::chrono::milliseconds interval = std::chrono::seconds(1),
                         ServingProbe probe = [](const manager::RelayTarget& t, std::int64_t id) {
                           return ProbeHTTP(t, id);
                         });

}  // namespace tessivar::service
