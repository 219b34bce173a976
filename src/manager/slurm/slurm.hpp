#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/catalogue.hpp"
#include "domain/environment.hpp"
#include "manager/manager.hpp"
#include "manager/route_table.hpp"
#include "manager/slurm/scheduler.hpp"
#include "manager/slurm/squeue.hpp"
#include "secrets/environment_secrets.hpp"

namespace tessivar::manager::slurm {

// Environment N's server listens on this port plus N on the portal's own host.
inline constexpr std::int64_t PortBase = 30000;
// The highest ID whose port is a TCP port; later IDs are never submitted.
inline constexpr std::int64_t MaxID = 65535 - PortBase;

// The shell command line a job runs for environment `id`:
// "apptainer run docker://IMAGE COMMAND... --port=PORT", or for a flavor with a start-up of its own
// (the editor) "apptainer exec docker://IMAGE 'START'... COMMAND... --port=PORT".
std::string JobText(const domain::Flavor& flavor, std::int64_t id);

// The back end for a host that submits batch jobs to Slurm: one job per environment, found again
// by its comment, serving on localhost at port ID + 30000. Logs its warning line and returns.
// `secrets` (outliving the manager) gives each job its environment's secret.
std::unique_ptr<Manager> NewSlurm(const secrets::EnvironmentSecrets& secrets);

class Slurm final : public Manager {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  // `sleep` paces the waits (tests pass one that does not sleep). `secrets`, when given, puts each
  // environment's secret in its job's environment.
  Slurm(std::unique_ptr<Scheduler> scheduler, Sleep sleep, const secrets::EnvironmentSecrets* secrets = nullptr);

  // Manager
  void Create(domain::Environment env, repository::Repository& repo) override;
  domain::Resources GetTotalResources() override;
  void Poll(queue::Queue<domain::Environment>& queue, repository::Repository& repo) override;
  void Remove(domain::Environment env, repository::Repository& repo) override;
  // A registered route; for a miss (the portal restarted while the job ran on) the route the
  // environment must have is registered and returned. Never asks the scheduler.
  Result<RelayTarget> Route(std::int64_t id) override;
  // "creating", "running", "deleting" or "killed" (also when no job carries the ID). Before Poll
  // starts (start-up synchronisation asks once per stored record) every answer comes from one
  // listing taken at the first question; after that each call lists afresh. A listing that fails
  // ends the process: synchronisation cannot go on without the scheduler.
  std::string StatusOf(std::int64_t id) override;
  // One fresh listing: "running" while the job is in the queue and not over (running, pending
  // after a requeue, suspended), "killed" when no job carries the ID or its job has ended
  // (completing included), "" when the listing fails. Bounded by the scheduler's command limit.
  std::string CurrentStatus(std::int64_t id) override;
  std::string_view Name() const override { return "Slurm"; }
  void UseWorkFolders(work::Folders* folders) override { work_ = folders; }

 private:
  static constexpr std::chrono::seconds kCreatePace{4};
  static constexpr std::chrono::seconds kRemovePace{1};

  void registerRoute(std::int64_t id);
  // A fresh listing; a failure is logged at error for environment `id`.
  std::optional<JobIndex> list(std::int64_t id);
  // Asks every 4 seconds until the job runs (true) or has ended without running (false: failed,
  // cancelled or gone). A failed listing is asked again at the same pace.
  bool waitUntilRunning(std::int64_t id);

  std::unique_ptr<Scheduler> scheduler_;
  Sleep sleep_;
  const secrets::EnvironmentSecrets* secrets_;
  RouteTable routes_;
  work::Folders* work_ = nullptr;  // set before Poll starts; none: jobs get no work folder
  std::mutex rebuild_mu_;  // one rebuilt route, one log line, however many requests miss at once
  std::atomic<bool> polling_{false};
  // The listing that answers start-up synchronisation; touched only before Poll starts.
  std::optional<JobIndex> startup_listing_;
};

}  // namespace tessivar::manager::slurm
