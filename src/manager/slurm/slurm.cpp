#include "manager/slurm/slurm.hpp"

#include <string_view>
#include <thread>
#include <vector>

#include "manager/slurm/work_bind.hpp"
#include "support/log.hpp"

namespace tessivar::manager::slurm {

using domain::Environment;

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

std::unique_ptr<Manager> NewSlurm(const secrets::EnvironmentSecrets& secrets) {
  log::Warn("Slurm manager implementation is unstable");
  return std::make_unique<Slurm>(
      NewCommandScheduler(), [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }, &secrets);
}

Slurm::Slurm(std::unique_ptr<Scheduler> scheduler, Sleep sleep, const secrets::EnvironmentSecrets* secrets)
    : scheduler_(std::move(scheduler)), sleep_(std::move(sleep)), secrets_(secrets) {}

void Slurm::Poll(queue::Queue<Environment>& queue, repository::Repository& repo) {
  // From here on every status question is answered from a fresh listing.
  polling_ = true;
  startup_listing_.reset();
  for (;;) {
    Environment env = queue.Dequeue();
    if (env.Status == domain::StatusEnqueued) {
      Create(std::move(env), repo);
    } else if (env.Status == domain::StatusExpunged) {
      Remove(std::move(env), repo);
    } else {
      log::Error("slurm manager haven't implemented handling of received environment status",
                 {{"id", env.ID}, {"status", env.Status}});
    }
  }
}

void Slurm::Create(Environment env, repository::Repository& repo) {
  const std::int64_t id = env.ID;
  auto mark = [&](std::string_view status) {
    env.Status = std::string(status);
    repo.Update(env);
  };
  log::Info("started creation of environment", {{"id", id}, {"user", env.User}});
  mark(domain::StatusCreating);

  auto flavor = domain::LookupFlavor(env.Flavor);
  if (!flavor) {
    // Accepted under an older catalogue: not started; the expiry sweep discards it later.
    log::Error("missing environment flavor", {{"flavor", env.Flavor}});
    return;
  }
  if (id < 1 || id > MaxID) {
    log::Error("environment ID gives no valid port, job not submitted", {{"id", id}});
    mark(domain::StatusKilled);
    return;
  }

  // The secret reaches the job through its environment (and Apptainer passes it on to the server);
  // sbatch, squeue and scontrol show only its name.
  JobRequest job{CommentFor(id), JobText(*flavor, id), {}};
  if (work_) {
    auto mount = PrepareWorkMount(*work_, env, *flavor);
    if (mount.err) {
      log::Error("failed to prepare work folder", {{"id", id}, {"user", env.User}, {"err", mount.err.text()}});
      mark(domain::StatusKilled);
      return;
    }
    job.text = WithWorkBind(job.text, mount.value);
  }
  if (secrets_) job.env.push_back(secrets_->Variable(env));
  auto submitted = scheduler_->Submit(job);
  if (submitted.err) {
    // Refused for this user (account, partition, limits) or the scheduler is away: this
    // environment ends, everyone else's go on.
    std::string output = submitted.value;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    log::Error(output);
    log::Error("problem submitting slurm job", {{"id", id}, {"err", submitted.err.text()}});
    mark(domain::StatusKilled);
    return;
  }
  log::Info("scheduled slurm job");
  registerRoute(id);

  if (!waitUntilRunning(id)) {
    log::Error("slurm job ended before it ran", {{"id", id}});
    routes_.removeRoute(id);
    mark(domain::StatusKilled);
    return;
  }
  mark(domain::StatusRunning);
}

void Slurm::Remove(Environment env, repository::Repository& repo) {
  const std::int64_t id = env.ID;
  auto mark = [&](std::string_view status) {
    env.Status = std::string(status);
    repo.Update(env);
  };
  mark(domain::StatusDeleting);
  // Nothing is relayed to the environment from here on; the port may soon belong to someone else.
  routes_.removeRoute(id);

  std::optional<JobIndex> jobs;
  while (!(jobs = list(id))) sleep_(kRemovePace);
  if (auto job = jobs->find(id); job != jobs->end()) scheduler_->Cancel(job->second.number);

  // Until the job has left the queue or finished. A job still pending or running means the cancel
  // did not reach the scheduler (slurmctld was away, say): it is sent again rather than waiting
  // for ever on a job nobody stops.
  for (;;) {
    if ((jobs = list(id))) {
      auto job = jobs->find(id);
      if (job == jobs->end()) break;
      const std::string_view status = StatusForState(job->second.state);
      if (status == domain::StatusKilled) break;
      if (status == domain::StatusCreating || status == domain::StatusRunning) scheduler_->Cancel(job->second.number);
    }
    sleep_(kRemovePace);
  }
  mark(domain::StatusKilled);
}

std::optional<JobIndex> Slurm::list(std::int64_t id) {
  auto listed = scheduler_->List();
  if (listed.err) {
    log::Error("problem listing slurm jobs", {{"id", id}, {"err", listed.err.text()}});
    return std::nullopt;
  }
  return IndexJobs(listed.value);
}

bool Slurm::waitUntilRunning(std::int64_t id) {
  for (;;) {
    if (auto jobs = list(id)) {
      const std::string_view status = StatusIn(*jobs, id);
      if (status == domain::StatusRunning) return true;
      if (status == domain::StatusKilled) return false;
    }
    sleep_(kCreatePace);
  }
}

void Slurm::registerRoute(std::int64_t id) {
  auto proxy = createReverseProxy("http://localhost:" + std::to_string(id + PortBase));
  if (proxy.err) {
    log::Error("problem registering route", {{"id", id}, {"err", proxy.err.text()}});
    return;
  }
  routes_.registerRoute(id, std::move(proxy.value));
}

Result<RelayTarget> Slurm::Route(std::int64_t id) {
  auto route = routes_.Route(id);
  if (!route.err) return route;
  const Error missing("no route registered for environment " + std::to_string(id));
  if (id < 1 || id > MaxID) return {{}, missing};
  // Only records stored as "running" are relayed, and their target follows from the ID alone:
  // after a restart the route is registered on first use instead of failing the job's lifetime.
  std::lock_guard guard(rebuild_mu_);
  route = routes_.Route(id);
  if (!route.err) return route;
  registerRoute(id);
  route = routes_.Route(id);
  if (route.err) return {{}, missing};
  log::Info("rebuilt route for running environment", {{"id", id}});
  return route;
}

std::string Slurm::StatusOf(std::int64_t id) {
  if (!polling_) {
    if (!startup_listing_) {
      auto listed = scheduler_->List();
      if (listed.err) log::Fatal(listed.err.text());
      startup_listing_ = IndexJobs(listed.value);
    }
    return std::string(StatusIn(*startup_listing_, id));
  }
  auto listed = scheduler_->List();
  if (listed.err) log::Fatal(listed.err.text());
  return std::string(StatusIn(IndexJobs(listed.value), id));
}

std::string Slurm::CurrentStatus(std::int64_t id) {
  auto jobs = list(id);
  if (!jobs) return {};
  auto job = jobs->find(id);
  if (job == jobs->end()) return std::string(domain::StatusKilled);
  // A job that is still queued or held comes back on the same port: it is not written off. One
  // that is completing has ended; only its clean-up is left.
  const std::string_view status = StatusForState(job->second.state);
  const bool alive = status == domain::StatusRunning || status == domain::StatusCreating ||
                     job->second.state == "SUSPENDED";
  return std::string(alive ? domain::StatusRunning : domain::StatusKilled);
}

domain::Resources Slurm::GetTotalResources() { return {}; }

}  // namespace tessivar::manager::slurm
