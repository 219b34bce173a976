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
#include "manager/slurm/accounts.hpp"
#include "manager/slurm/nodes.hpp"
#include "manager/slurm/scheduler.hpp"
#include "manager/slurm/squeue.hpp"
#include "repository/repository.hpp"
#include "secrets/environment_secrets.hpp"

namespace tessivar::manager::slurm {

// Environment N's server listens on this port plus N on the node its job runs on.
inline constexpr std::int64_t PortBase = 30000;
// The highest ID whose port is a TCP port; later IDs are never submitted.
inline constexpr std::int64_t MaxID = 65535 - PortBase;

// The shell command line a job runs for environment `id`:
// "apptainer run docker://IMAGE COMMAND... --port=PORT", or for a flavor with a start-up of its own
// (the editor) "apptainer exec docker://IMAGE 'START'... COMMAND... --port=PORT".
std::string JobText(const domain::Flavor& flavor, std::int64_t id);

// Whose account jobs run under.
struct SlurmSettings {
  // False: the portal's own account (`portal_account`). True: each signed-in user's account, as
  // `accounts` finds it; sbatch and scancel then run through sudo.
  bool submit_as_user = false;
  std::unique_ptr<Accounts> accounts;
  // The account the portal runs as: the user (%u) of the jobs it submits itself.
  std::string portal_account;
  // This host's names: a job on a node so named is reached at localhost.
  std::vector<std::string> this_host;
};

// What -slurm-submit-as and -slurm-user-map give.
struct SlurmOptions {
  bool submit_as_user = false;
  std::string user_map_file;  // empty: none
};

// The back end for a host that submits batch jobs to Slurm: one job per environment, found again
// by its comment and its user, serving at port ID + 30000 on the node it runs on. Logs its warning
// lines and returns; a user map that cannot be read ends the process. `secrets` gives each job its
// environment's secret; `store` tells whose an environment is. Both outlive the manager.
std::unique_ptr<Manager> NewSlurm(const secrets::EnvironmentSecrets& secrets, const SlurmOptions& options,
                                  repository::Repository& store);

class Slurm final : public Manager {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  // `sleep` paces the waits (tests pass one that does not sleep). `secrets`, when given, puts each
  // environment's secret in its job's environment. `store` answers whose an environment is when
  // only its ID is asked about (StatusOf, CurrentStatus).
  Slurm(std::unique_ptr<Scheduler> scheduler, Sleep sleep, const secrets::EnvironmentSecrets* secrets,
        SlurmSettings settings, repository::Repository* store);

  // Manager
  void Create(domain::Environment env, repository::Repository& repo) override;
  domain::Resources GetTotalResources() override;
  void Poll(queue::Queue<domain::Environment>& queue, repository::Repository& repo) override;
  void Remove(domain::Environment env, repository::Repository& repo) override;
  // The registered route, or an error. Never asks the scheduler: routes of jobs that ran on
  // through a restart are registered from start-up synchronisation's listing.
  Result<RelayTarget> Route(std::int64_t id) override;
  // "creating", "running", "deleting" or "killed" (also when no job of the environment's account
  // carries the ID). Before Poll starts (start-up synchronisation asks once per stored record)
  // every answer comes from one listing taken at the first question, which also registers the
  // route of every environment whose job runs; after that each call lists afresh. A listing that
  // fails ends the process: synchronisation cannot go on without the scheduler.
  std::optional<domain::Status> StatusOf(std::int64_t id) override;
  // One fresh listing: "running" while the job is in the queue and not over (running, pending
  // after a requeue, suspended), "killed" when no job carries the ID or its job has ended
  // (completing included), nothing when the listing fails. A running job's route is registered anew
  // (a requeued job may run on another node). Bounded by the scheduler's command limit.
  std::optional<domain::Status> CurrentStatus(std::int64_t id) override;
  // With jobs under users' own accounts: whether the user has one.
  bool AcceptsUser(std::string_view user) override;
  std::string_view Name() const override { return "Slurm"; }
  // One fresh listing: a job that ended, or left the queue, before its server answered fails the
  // launch.
  void CheckStarting(const domain::Environment& env) override;
  void UseWorkFolders(work::Folders* folders) override { work_ = folders; }

 private:
  static constexpr std::chrono::seconds kCreatePace{4};
  static constexpr std::chrono::seconds kRemovePace{1};
  // How often a launch's wait looks at the store for a deletion between two listings.
  static constexpr std::chrono::seconds kDeletionPace{1};

  // How a launch's wait for its job ended.
  struct Wait {
    enum class End : std::uint8_t {
      Running,    // the job runs: `job` is its listing line
      Ended,      // it failed, was cancelled or left the queue without running
      Withdrawn,  // the environment was deleted meanwhile
    };
    End end = End::Ended;
    Job job;
  };

  void registerRoute(std::int64_t id, const std::string& host);
  // The account the environment's jobs run under; nothing when its user has none.
  std::optional<Account> accountOf(const domain::Environment& env);
  // The same for a stored environment known by its ID only.
  std::optional<std::string> accountOf(std::int64_t id);
  // Where a job on `node` is reached; asks the scheduler for the nodes when the node is new.
  std::string hostOf(const std::string& node);
  // Registers the route of every environment whose job the listing shows running.
  void registerRunning(const JobIndex& jobs);
  // A fresh listing; a failure is logged at error for environment `id`.
  std::optional<JobIndex> list(std::int64_t id);
  // Asks every 4 seconds until the job runs or has ended without running (failed, cancelled or
  // gone). A failed listing is asked again at the same pace. Each pass while the job is pending
  // also reports its reason and expected start. A deletion stored meanwhile ends the wait within a
  // second: a job pending on a limit, or held, may never run, and its environment must still go.
  Wait waitUntilRunning(const domain::Environment& env, const std::string& account, repository::Repository& repo);
  // Sleeps `pace` in steps of kDeletionPace; true as soon as the store shows the environment leaving.
  bool pauseUnlessDeleted(std::chrono::seconds pace, std::int64_t id, const repository::Repository& repo);
  // Cancels the environment's job if one is listed (a launch that gave way to a deletion): the
  // removal that follows in the queue waits until it has left the queue.
  void cancelJob(std::int64_t id, const std::string& account);
  // The reason in plain words and the expected start of pending job `number` (the environment's,
  // as the account-matched listing found it), to the progress sink.
  void reportPending(const domain::Environment& env, const std::string& number);

  std::unique_ptr<Scheduler> scheduler_;
  Sleep sleep_;
  const secrets::EnvironmentSecrets* secrets_;
  SlurmSettings settings_;
  repository::Repository* store_;
  RouteTable routes_;
  std::mutex nodes_mu_;  // the poll task and the portal's checks both resolve nodes
  NodeAddresses nodes_;
  work::Folders* work_ = nullptr;  // set before Poll starts; none: jobs get no work folder
  std::atomic<bool> polling_{false};
  // The listing that answers start-up synchronisation; touched only before Poll starts.
  std::optional<JobIndex> startup_listing_;
};

}  // namespace tessivar::manager::slurm
