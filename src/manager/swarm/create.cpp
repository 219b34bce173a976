// Creating an environment's service and waiting for its task to run. The wait is a chain of short
// steps on the task pool (one service listing each, a timer in between), not a thread that sleeps.
#include <cmath>

#include "manager/labels.hpp"
#include "manager/poll_loop.hpp"
#include "manager/work_mount.hpp"
#include "manager/swarm/swarm.hpp"
#include "manager/swarm/task_progress.hpp"
#include "support/log.hpp"

namespace tessivar::manager::swarm {
namespace {

using manager::Cause;
using manager::Phase;

std::string Joined(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& item : list) out += (out.size() > 1 ? " " : "") + item;
  return out + "]";
}

// "8888/tcp" gives 8888; 0 when there is no number in front of the "/".
std::uint32_t TargetPort(std::string_view port) {
  std::uint32_t n = 0;
  for (char c : port.substr(0, port.find('/'))) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

}  // namespace

// One environment being created: what the steps after the create request need.
struct Swarm::Creation {
  domain::Environment env;
  repository::Repository* repo;
  std::string service_id;  // from the create answer
  int poll = 0;            // the number of the next listing, from 0
};

std::int64_t Billions(float amount) {
  return static_cast<std::int64_t>(std::trunc(amount * 1000000000.0f));
}

engine::ServiceSpec ServiceSpecFor(std::int64_t id, const domain::Flavor& flavor, const domain::Resources& allocation,
                                   std::vector<std::string> env, std::string_view instance) {
  const std::string text = std::to_string(id);
  engine::ServiceSpec spec;
  spec.Labels = {{std::string(LabelMarker), std::string(LabelMarkerValue)},
                 {std::string(LabelID), text}};
  if (!instance.empty()) spec.Labels.emplace(std::string(LabelInstance), std::string(instance));
  spec.Image = flavor.Image;
  spec.ContainerLabels = spec.Labels;
  spec.Command = flavor.Entrypoint();
  spec.Args = flavor.Command(text);
  spec.Env = std::move(env);
  spec.NanoCPUs = Billions(allocation.CPUs);
  spec.MemoryBytes = Billions(allocation.Memory);
  spec.Constraints = {"node.role==worker"};
  spec.TargetPort = TargetPort(flavor.Port);
  spec.PublishMode = "ingress";
  return spec;
}

namespace {

// How many times a creation is asked for when the engine's randomly drawn name was taken.
constexpr int kCreateAttempts = 3;

// The portal sends no service name, so a name conflict is about the one the engine drew.
bool DrewATakenName(const Error& err) {
  const std::string text = err.text();
  return text.find("(status 409)") != std::string::npos &&
         text.find("name conflicts with an existing object") != std::string::npos;
}

}  // namespace

void Swarm::Create(domain::Environment env, repository::Repository& repo) {
  log::Info("started creation of environment", {{"id", env.ID}, {"user", env.User}});
  // Deleted while its request waited in the queue: nothing is started (the removal's task may
  // already have found nothing to remove).
  if (DeletedMeanwhile(repo, env.ID)) return;
  Store(env, domain::Status::Creating, repo);

  auto flavor = domain::LookupFlavor(env.Flavor);
  if (!flavor) {
    log::Error("missing environment flavor", {{"flavor", env.Flavor}});
    progress().Report(env, {Phase::Failed, "The flavor " + env.Flavor + " is no longer offered.", Cause::BackEnd,
                            std::nullopt});
    return;
  }
  auto allocation = domain::LookupAllocation(env.Allocation);
  if (!allocation) {
    log::Error("missing environment allocation", {{"allocation", env.Allocation}});
    progress().Report(env, {Phase::Failed, "The allocation " + env.Allocation + " is no longer offered.",
                            Cause::BackEnd, std::nullopt});
    return;
  }
  // The secret goes in the containers' environment: the swarm's managers and the worker's root see
  // it, other users and other containers do not.
  std::vector<std::string> variables;
  if (secrets_) variables.push_back(secrets_->Variable(env));
  engine::ServiceSpec spec = ServiceSpecFor(env.ID, *flavor, *allocation, std::move(variables), instance_);
  if (work_) {
    // The same path on whichever node runs the task: the work root is a file system every node shares.
    auto mount = PrepareWorkMount(*work_, env, *flavor);
    if (mount.err) {
      log::Error("failed to prepare work folder", {{"id", env.ID}, {"user", env.User}, {"err", mount.err.text()}});
      return;
    }
    spec.Mounts = {{std::move(mount.value.source), std::move(mount.value.target)}};
  }
  // The engine names each service itself, at random, and two creations at once can draw the same
  // name: the engine then refuses the second with 409 "name conflicts" and makes nothing. Asked
  // again, it draws another name.
  auto created = client_->CreateService(spec);
  for (int attempt = 1; created.err && DrewATakenName(created.err) && attempt < kCreateAttempts; ++attempt) {
    log::Warn("the swarm drew a service name already taken; creating again", {{"id", env.ID}});
    created = client_->CreateService(spec);
  }
  if (created.err) {
    log::Error("failed to create swarm service", {{"error", created.err.text()}});
    progress().Report(env, {Phase::Failed, "The swarm refused the service: " + created.err.text(), Cause::BackEnd,
                            std::nullopt});
    return;
  }
  log::Info("initiated swarm service creation", {{"service_id", created.value.ID}, {"tessivar_id", env.ID}});
  // The removal runs in a task of its own and may have listed the services before this one
  // existed: a deletion stored by now is this task's to carry out for the service it made.
  if (DeletedMeanwhile(repo, env.ID)) {
    if (auto err = client_->RemoveService(created.value.ID)) {
      log::Error("failed to remove swarm service",
                 {{"service_id", created.value.ID}, {"tessivar_id", env.ID}, {"error", err.text()}});
    }
    return;
  }
  progress().Report(env, {Phase::Submitted, "Handed to the swarm.", Cause::None, std::nullopt});
  if (!created.value.Warnings.empty()) {
    log::Warn("swarm service was created with warnings", {{"warnings", Joined(created.value.Warnings)}});
  }
  // The first listing runs right away: a service already up reports wait_time_seconds 0.
  waitForService(std::make_shared<Creation>(Creation{std::move(env), &repo, created.value.ID, 0}));
}

void Swarm::waitForService(std::shared_ptr<Creation> creation) {
  const std::int64_t id = creation->env.ID;
  // A deletion ends the wait at once; its removal takes the service away.
  if (DeletedMeanwhile(*creation->repo, id)) return;
  auto lookup = getService(id);
  if (lookup.err) log::Error("failed to list services", {{"error", lookup.err.text()}});
  if (!lookup.found) {
    log::Error("couldn't find any environment with id", {{"id", id}});
    return;
  }
  // A listing without status counts cannot show a running task: the service counts as not up yet.
  if (lookup.service.RunningTasks == 1u) {
    log::Info("swarm service is now running", {{"wait_time_seconds", creation->poll}});
    finishCreation(*creation, lookup.service);
    return;
  }
  // What the task says: waiting for a node, being prepared, or rejected (then the wait ends).
  auto tasks = client_->ListTasks(IDLabel(id));
  if (!tasks.err) {
    if (auto p = TaskProgress(tasks.value)) {
      const bool failed = p->phase == Phase::Failed;
      progress().Report(creation->env, std::move(*p));
      if (failed) {
        log::Error("swarm service task failed, no longer waiting", {{"tessivar_id", id}});
        return;
      }
    }
  }
  if (++creation->poll >= settings_.max_polls) {
    // No running task in time (a missing image, no worker with room): no route without a host
    // and no "running"; the record stays "creating" and the expiry sweep discards it.
    log::Error("failed to get endpoint for swarm service",
               {{"service_id", ""}, {"tessivar_id", id},
                {"error", "no running task after " + std::to_string(settings_.max_polls) + " polls"}});
    progress().Report(creation->env, {Phase::Failed, "No task of the service ran within " +
                                                         std::to_string(settings_.max_polls) + " polls.",
                                      Cause::BackEnd, std::nullopt});
    return;
  }
  tasks_.After(settings_.poll_interval, [this, creation = std::move(creation)]() mutable {
    waitForService(std::move(creation));
  });
}

void Swarm::finishCreation(const Creation& creation, const engine::Service& service) {
  const std::int64_t id = creation.env.ID;
  auto endpoint = getEndpoint(service);
  Result<RelayTarget> proxy;
  if (!endpoint.err) proxy = createReverseProxy(endpoint.value.host, std::to_string(endpoint.value.port));
  if (endpoint.err || proxy.err) {
    log::Error("failed to get endpoint for swarm service",
               {{"service_id", service.ID}, {"tessivar_id", id},
                {"error", endpoint.err ? endpoint.err.text() : proxy.err.text()}});
    return;
  }
  std::lock_guard finishing(finish_mu_);
  if (DeletedMeanwhile(*creation.repo, id)) return;
  registerRoute(id, std::move(proxy.value));
  progress().Report(creation.env, {Phase::Starting, "The service's task runs; waiting for its server to answer.",
                                   Cause::None, std::nullopt});
  log::Info("swarm service is now up and running",
            {{"service_id", creation.service_id}, {"tessivar_id", id}, {"endpoint", endpoint.value.Text()}});
  domain::Environment env = creation.env;
  Store(env, domain::Status::Running, *creation.repo);
}

}  // namespace tessivar::manager::swarm

namespace tessivar::manager::swarm {

void Swarm::CheckStarting(const domain::Environment& env) {
  auto tasks = client_->ListTasks(IDLabel(env.ID));
  if (tasks.err) return;
  // Only a definite end counts here: a restarted task on its way up is still starting.
  if (auto p = TaskProgress(tasks.value); p && p->phase == Phase::Failed) progress().Report(env, std::move(*p));
}

}  // namespace tessivar::manager::swarm
