#include "manager/swarm/task_progress.hpp"

#include <algorithm>

namespace tessivar::manager::swarm {

std::optional<Progress> TaskProgress(const std::vector<engine::Task>& tasks) {
  if (tasks.empty()) return std::nullopt;
  // RFC 3339 texts of one daemon compare in time order.
  const engine::Task& task = *std::max_element(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  if (task.State == "running") return std::nullopt;
  // The swarm replaces a rejected task with a new one after its restart delay, so the newest task
  // may be on its way again while the rejection (a missing image, say) is what decides the launch.
  const engine::Task* rejected = nullptr;
  for (const auto& t : tasks) {
    if (t.State == "rejected" && (!rejected || rejected->CreatedAt < t.CreatedAt)) rejected = &t;
  }
  if (rejected) {
    return Progress{Phase::Failed, "The swarm rejected the task: " + (rejected->Err.empty() ? rejected->Message : rejected->Err),
                    Cause::TaskRejected, std::nullopt};
  }
  const std::string& words = task.Err.empty() ? task.Message : task.Err;
  const std::string& state = task.State;
  if (state == "new" || state == "allocated" || state == "pending") {
    return Progress{Phase::Waiting, "Waiting for a node with room: " + words + ".", Cause::None, std::nullopt};
  }
  if (state == "assigned" || state == "accepted" || state == "preparing" || state == "ready" || state == "starting") {
    return Progress{Phase::Submitted, "On a node, being prepared: " + words + ".", Cause::None, std::nullopt};
  }
  if (state == "rejected") {
    return Progress{Phase::Failed, "The swarm rejected the task: " + words, Cause::TaskRejected, std::nullopt};
  }
  if (state == "failed" || state == "complete") {
    std::string detail = "The environment exited with code " + std::to_string(task.ExitCode) +
                         " before its server answered.";
    if (!task.Err.empty()) detail += " " + task.Err;
    const bool oom = task.ExitCode == 137 && task.Err.find("OOM") != std::string::npos;
    return Progress{Phase::Failed, detail, oom ? Cause::OutOfMemory : Cause::ExitedBeforeServing, std::nullopt};
  }
  return std::nullopt;  // running, or shutting down at someone's request
}

}  // namespace tessivar::manager::swarm
