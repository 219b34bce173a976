#include "manager/slurm/slurm.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "manager/poll_loop.hpp"
#include "manager/slurm/allocation.hpp"
#include "manager/slurm/pending.hpp"
#include "manager/slurm/work_bind.hpp"

#include "support/log.hpp"

namespace tessivar::manager::slurm {

using domain::Environment;
using manager::Cause;
using manager::Phase;

namespace {

// One word for the job's shell, taken literally.
std::string ShellQuoted(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// What sbatch said when it refused: its standard error ("sbatch: error: Batch job submission
// failed: ..."), else the whole error.
std::string SubmissionMessage(const Error& err) {
  std::string text = err.text();
  constexpr std::string_view kStatus = ": exit status ";
  if (auto at = text.find(kStatus); at != std::string::npos) {
    if (auto words = text.find(": ", at + kStatus.size()); words != std::string::npos) text = text.substr(words + 2);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string JobText(const domain::Flavor& flavor, std::int64_t id) {
  std::string joined;
  for (const auto& arg : flavor.Command(std::to_string(id))) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  const std::string port = " --port=" + std::to_string(id + PortBase);
  const std::vector<std::string> entrypoint = flavor.Entrypoint();
  if (entrypoint.empty()) return "apptainer run docker://" + flavor.Image + " " + joined + port;
  // A flavor with a start-up of its own (the editor, which must read its token from the
  // environment rather than run open as the image's runscript would) runs it in the image instead
  // of the runscript.
  std::string start;
  for (const auto& word : entrypoint) start += ShellQuoted(word) + " ";
  return "apptainer exec docker://" + flavor.Image + " " + start + joined + port;
}

std::unique_ptr<Manager> NewSlurm(const secrets::EnvironmentSecrets& secrets, const SlurmOptions& options,
                                  repository::Repository& store) {
  log::Warn("Slurm manager implementation is unstable");
  SlurmSettings settings;
  settings.submit_as_user = options.submit_as_user;
  settings.portal_account = PortalAccountName();
  settings.this_host = ThisHostNames();
  UserMap map;
  if (!options.user_map_file.empty()) {
    std::ifstream in(options.user_map_file);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) log::Fatal("problem reading slurm user map " + options.user_map_file);
    auto parsed = ParseUserMap(text.str());
    if (parsed.err) log::Fatal("problem reading slurm user map " + options.user_map_file + ": " + parsed.err.text());
    map = std::move(parsed.value);
  }
  settings.accounts = NewSystemAccounts(std::move(map));
  if (!settings.submit_as_user) {
    log::Warn("slurm jobs run under the portal's own account and can read its key files; -slurm-submit-as user runs "
              "them under each user's account",
              {{"account", settings.portal_account}});
  }
  return std::make_unique<Slurm>(
      NewCommandScheduler(), [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }, &secrets,
      std::move(settings), &store);
}

Slurm::Slurm(std::unique_ptr<Scheduler> scheduler, Sleep sleep, const secrets::EnvironmentSecrets* secrets,
             SlurmSettings settings, repository::Repository* store)
    : scheduler_(std::move(scheduler)),
      sleep_(std::move(sleep)),
      secrets_(secrets),
      settings_(std::move(settings)),
      store_(store) {}

void Slurm::Poll(queue::Queue<Environment>& queue, repository::Repository& repo) {
  // From here on every status question is answered from a fresh listing.
  polling_ = true;
  startup_listing_.reset();
  PollQueue(queue, [&](Environment env) {
    Dispatch(*this, std::move(env), repo, {"slurm manager haven't implemented handling of received environment status"});
  });
}

void Slurm::Create(Environment env, repository::Repository& repo) {
  const std::int64_t id = env.ID;
  auto mark = [&](domain::Status status) { Store(env, status, repo); };
  log::Info("started creation of environment", {{"id", id}, {"user", env.User}});
  // Deleted while its request waited in the queue: nothing is submitted; the removal follows.
  if (DeletedMeanwhile(repo, id)) return;
  mark(domain::Status::Creating);

  auto flavor = domain::LookupFlavor(env.Flavor);
  if (!flavor) {
    // Accepted under an older catalogue: not started; the expiry sweep discards it later.
    log::Error("missing environment flavor", {{"flavor", env.Flavor}});
    progress().Report(env, {Phase::Failed, "The flavor " + env.Flavor + " is no longer offered.", Cause::BackEnd, {}});
    return;
  }
  if (id < 1 || id > MaxID) {
    log::Error("environment ID gives no valid port, job not submitted", {{"id", id}});
    progress().Report(env, {Phase::Failed, "The environment's number gives it no port on the cluster.", Cause::BackEnd,
                            {}});
    mark(domain::Status::Killed);
    return;
  }

  const std::optional<Account> account = accountOf(env);
  if (!account) {
    log::Error("no local account for the user, job not submitted", {{"id", id}, {"user", env.User}});
    mark(domain::Status::Killed);
    return;
  }

  // The secret reaches the job through its environment (and Apptainer passes it on to the server);
  // sbatch, squeue and scontrol show only its name.
  JobRequest job;
  job.comment = CommentFor(id);
  job.text = JobText(*flavor, id);
  if (work_) {
    auto mount = PrepareWorkMount(*work_, env, *flavor);
    if (mount.err) {
      log::Error("failed to prepare work folder", {{"id", id}, {"user", env.User}, {"err", mount.err.text()}});
      mark(domain::Status::Killed);
      return;
    }
    job.text = WithWorkBind(job.text, mount.value);
  }
  if (secrets_) job.env.push_back(secrets_->Variable(env));
  if (settings_.submit_as_user) {
    job.account = account->name;
    job.workdir = account->home;
  }
  if (auto allocation = domain::LookupAllocation(env.Allocation)) job.options = AllocationArguments(*allocation);
  auto submitted = scheduler_->Submit(job);
  if (submitted.err) {
    // Refused for this user (account, partition, limits) or the scheduler is away: this
    // environment ends, everyone else's go on.
    std::string output = submitted.value;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    log::Error(output);
    log::Error("problem submitting slurm job", {{"id", id}, {"err", submitted.err.text()}});
    progress().Report(env, {Phase::Failed, "The scheduler refused the job: " + SubmissionMessage(submitted.err),
                            Cause::SchedulerRefused, {}});
    mark(domain::Status::Killed);
    return;
  }
  log::Info("scheduled slurm job");
  progress().Report(env, {Phase::Submitted, "Submitted to the scheduler.", Cause::None, {}});

  // The route exists once the job runs: only then is its node known.
  const Wait wait = waitUntilRunning(env, account->name, repo);
  const std::string cancel_as = settings_.submit_as_user ? account->name : std::string();
  if (wait.end == Wait::End::Withdrawn) {
    // The removal that follows in the queue stores "deleting" and "killed" once the job is gone.
    log::Info("environment deleted while its slurm job waited, job cancelled", {{"id", id}});
    cancelJob(id, account->name);
    return;
  }
  if (wait.end == Wait::End::Ended) {
    log::Error("slurm job ended before it ran", {{"id", id}});
    progress().Report(env, {Phase::Failed, "The job ended, or left the scheduler's queue, before it ran.",
                            Cause::ExitedBeforeServing, {}});
    mark(domain::Status::Killed);
    return;
  }
  // Deleted just as the job started: it is cancelled, and no route or "running" is left behind.
  if (DeletedMeanwhile(repo, id)) {
    scheduler_->Cancel(wait.job.number, cancel_as);
    return;
  }
  registerRoute(id, hostOf(wait.job.node));
  progress().Report(env, {Phase::Starting, "The job runs; waiting for its server to answer.", Cause::None, {}});
  mark(domain::Status::Running);
}

void Slurm::Remove(Environment env, repository::Repository& repo) {
  const std::int64_t id = env.ID;
  auto mark = [&](domain::Status status) { Store(env, status, repo); };
  mark(domain::Status::Deleting);
  // Nothing is relayed to the environment from here on; the port may soon belong to someone else.
  routes_.removeRoute(id);

  const std::optional<Account> account = accountOf(env);
  if (!account) {
    // Without the account no job can be told to be this environment's, nor cancelled as it.
    log::Error("no local account for the user, job not cancelled", {{"id", id}, {"user", env.User}});
    mark(domain::Status::Killed);
    return;
  }
  const std::string cancel_as = settings_.submit_as_user ? account->name : std::string();

  std::optional<JobIndex> jobs;
  while (!(jobs = list(id))) sleep_(kRemovePace);
  if (const Job* job = FindJob(*jobs, id, account->name)) scheduler_->Cancel(job->number, cancel_as);

  // Until the job has left the queue or finished. A job still pending or running means the cancel
  // did not reach the scheduler (slurmctld was away, say): it is sent again rather than waiting
  // for ever on a job nobody stops.
  for (;;) {
    if ((jobs = list(id))) {
      const Job* job = FindJob(*jobs, id, account->name);
      if (job == nullptr) break;
      const domain::Status status = StatusForState(job->state);
      if (status == domain::Status::Killed) break;
      if (status == domain::Status::Creating || status == domain::Status::Running) {
        scheduler_->Cancel(job->number, cancel_as);
      }
    }
    sleep_(kRemovePace);
  }
  mark(domain::Status::Killed);
}

std::optional<JobIndex> Slurm::list(std::int64_t id) {
  auto listed = scheduler_->List();
  if (listed.err) {
    log::Error("problem listing slurm jobs", {{"id", id}, {"err", listed.err.text()}});
    return std::nullopt;
  }
  return IndexJobs(listed.value);
}

Slurm::Wait Slurm::waitUntilRunning(const Environment& env, const std::string& account, repository::Repository& repo) {
  const std::int64_t id = env.ID;
  for (;;) {
    if (DeletedMeanwhile(repo, id)) return {Wait::End::Withdrawn, {}};
    if (auto jobs = list(id)) {
      const Job* job = FindJob(*jobs, id, account);
      const domain::Status status = job == nullptr ? domain::Status::Killed : StatusForState(job->state);
      if (status == domain::Status::Running) return {Wait::End::Running, *job};
      if (status == domain::Status::Killed) return {Wait::End::Ended, {}};
      reportPending(env, job->number);
    }
    if (pauseUnlessDeleted(kCreatePace, id, repo)) return {Wait::End::Withdrawn, {}};
  }
}

bool Slurm::pauseUnlessDeleted(std::chrono::seconds pace, std::int64_t id, const repository::Repository& repo) {
  for (auto waited = std::chrono::seconds(0); waited < pace; waited += kDeletionPace) {
    sleep_(kDeletionPace);
    // The store is memory: looking at it every second costs nothing, unlike a listing.
    if (waited + kDeletionPace < pace && DeletedMeanwhile(repo, id)) return true;
  }
  return false;
}

void Slurm::cancelJob(std::int64_t id, const std::string& account) {
  auto jobs = list(id);
  if (!jobs) return;  // the removal lists again until the scheduler answers
  const Job* job = FindJob(*jobs, id, account);
  if (job == nullptr || StatusForState(job->state) == domain::Status::Killed) return;
  scheduler_->Cancel(job->number, settings_.submit_as_user ? account : std::string());
}

std::optional<Account> Slurm::accountOf(const Environment& env) {
  if (!settings_.submit_as_user) return Account{settings_.portal_account, {}};
  return settings_.accounts ? settings_.accounts->For(env.User) : std::nullopt;
}

std::optional<std::string> Slurm::accountOf(std::int64_t id) {
  if (!settings_.submit_as_user) return settings_.portal_account;
  if (store_ == nullptr) return std::nullopt;
  auto stored = store_->Get(id);
  if (stored.err) return std::nullopt;
  auto account = accountOf(stored.value);
  if (!account) return std::nullopt;
  return account->name;
}

std::string Slurm::hostOf(const std::string& node) {
  std::lock_guard guard(nodes_mu_);
  const auto& here = settings_.this_host;
  if (!nodes_.contains(node) && std::find(here.begin(), here.end(), node) == here.end()) {
    // A node not seen before (or the first one): one listing of all nodes, kept until the next
    // unknown node. Without it the node's name is the best address there is.
    auto listed = scheduler_->Nodes();
    if (listed.err) {
      log::Error("problem listing slurm nodes", {{"node", node}, {"err", listed.err.text()}});
    } else {
      nodes_ = ParseNodeAddresses(listed.value);
    }
  }
  return RouteHost(node, nodes_, settings_.this_host);
}

void Slurm::registerRoute(std::int64_t id, const std::string& host) {
  auto proxy = createReverseProxy(host, std::to_string(id + PortBase));
  if (proxy.err) {
    log::Error("problem registering route", {{"id", id}, {"err", proxy.err.text()}});
    return;
  }
  routes_.registerRoute(id, std::move(proxy.value));
}

void Slurm::registerRunning(const JobIndex& jobs) {
  std::vector<std::int64_t> ids;  // in order, so the log reads the same every time
  for (const auto& entry : jobs) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  for (std::int64_t id : ids) {
    if (id < 1 || id > MaxID) continue;
    const std::optional<std::string> account = accountOf(id);
    if (!account) continue;
    const Job* job = FindJob(jobs, id, *account);
    if (job == nullptr || StatusForState(job->state) != domain::Status::Running) continue;
    const std::string host = hostOf(job->node);
    registerRoute(id, host);
    log::Info("rebuilt route for running environment", {{"id", id}, {"host", host}});
  }
}

Result<RelayTarget> Slurm::Route(std::int64_t id) {
  auto route = routes_.Route(id);
  if (!route.err) return route;
  return {{}, Error("no route registered for environment " + std::to_string(id))};
}

std::optional<domain::Status> Slurm::StatusOf(std::int64_t id) {
  const std::optional<std::string> account = accountOf(id);
  if (!polling_) {
    if (!startup_listing_) {
      auto listed = scheduler_->List();
      if (listed.err) log::Fatal(listed.err.text());
      startup_listing_ = IndexJobs(listed.value);
      // The jobs that ran on while the portal was away: reachable from the first request on.
      registerRunning(*startup_listing_);
    }
    return account ? StatusIn(*startup_listing_, id, *account) : domain::Status::Killed;
  }
  auto listed = scheduler_->List();
  if (listed.err) log::Fatal(listed.err.text());
  return account ? StatusIn(IndexJobs(listed.value), id, *account) : domain::Status::Killed;
}

std::optional<domain::Status> Slurm::CurrentStatus(std::int64_t id) {
  auto jobs = list(id);
  if (!jobs) return std::nullopt;
  const std::optional<std::string> account = accountOf(id);
  const Job* job = account ? FindJob(*jobs, id, *account) : nullptr;
  if (job == nullptr) return domain::Status::Killed;
  // A job that is still queued or held comes back on the same port: it is not written off. One
  // that is completing has ended; only its clean-up is left.
  const domain::Status status = StatusForState(job->state);
  if (status == domain::Status::Running) registerRoute(id, hostOf(job->node));
  const bool alive = status == domain::Status::Running || status == domain::Status::Creating || job->state == "SUSPENDED";
  return alive ? domain::Status::Running : domain::Status::Killed;
}

bool Slurm::AcceptsUser(std::string_view user) {
  if (!settings_.submit_as_user) return true;
  return settings_.accounts && settings_.accounts->For(user).has_value();
}

domain::Resources Slurm::GetTotalResources() { return {}; }

void Slurm::reportPending(const Environment& env, const std::string& number) {
  auto listed = scheduler_->ListPending();
  if (listed.err) {
    log::Debug("pending reasons not listed", {{"id", env.ID}, {"err", listed.err.text()}});
    return;
  }
  const auto job = FindPending(listed.value, number, env.ID);
  if (!job) return;  // configuring, or started since the first listing
  progress().Report(env, {Phase::Waiting, PendingWords(job->reason), Cause::None, job->expected});
}

void Slurm::CheckStarting(const Environment& env) {
  const std::optional<Account> account = accountOf(env);
  if (!account) return;
  auto jobs = list(env.ID);
  if (!jobs || StatusIn(*jobs, env.ID, account->name) != domain::Status::Killed) return;
  progress().Report(env, {Phase::Failed, "The job ended before its server answered.", Cause::ExitedBeforeServing, {}});
}

}  // namespace tessivar::manager::slurm
