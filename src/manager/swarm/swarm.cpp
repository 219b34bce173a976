#include "manager/swarm/swarm.hpp"

#include <boost/url/parse.hpp>

#include "manager/labels.hpp"
#include "manager/engine/client.hpp"
#include "support/log.hpp"

namespace tessivar::manager::swarm {
namespace {

using domain::Environment;

void Store(Environment& env, repository::Repository& repo, std::string_view status) {
  env.Status = std::string(status);
  repo.Update(env);
}

}  // namespace

std::string IDLabel(std::int64_t id) { return std::string(LabelID) + "=" + std::to_string(id); }

std::string StatusForTaskState(std::string_view state) {
  for (std::string_view s : {"new", "allocated", "pending", "assigned", "accepted", "preparing", "ready", "starting"}) {
    if (state == s) return std::string(domain::StatusCreating);
  }
  if (state == "running") return std::string(domain::StatusRunning);
  if (state == "remove") return std::string(domain::StatusDeleting);
  for (std::string_view s : {"complete", "failed", "shutdown", "rejected", "orphaned"}) {
    if (state == s) return std::string(domain::StatusKilled);
  }
  return {};
}

engine::Options ClientOptions(std::string_view host, std::string_view cacert, std::string_view cert,
                              std::string_view key, const Settings& settings) {
  engine::Options options;
  options.host = std::string(host);
  options.tls = true;
  options.tls_files = {std::string(cacert), std::string(cert), std::string(key)};
  options.negotiate = true;
  // One kept-alive connection per task thread, so busy tasks never dial anew.
  options.max_idle = settings.threads;
  options.request_timeout = settings.engine_call_limit;
  return options;
}

Error CheckDaemonHost(std::string_view host) {
  if (host.starts_with("tcp://") || host.starts_with("https://")) return {};
  // The client would take a socket path or an ssh URL and talk to it without TLS: the swarm's
  // managers never see the portal's certificate, and the CA file is never used.
  return Error("swarm host \"" + std::string(host) +
               "\" is not a tcp:// or https:// address; the swarm is reached over mutual TLS only");
}

std::unique_ptr<Manager> NewSwarm(std::string_view host, std::string_view cacert, std::string_view cert,
                                  std::string_view key, const secrets::EnvironmentSecrets& secrets,
                                  std::string instance) {
  if (Error err = CheckDaemonHost(host)) log::Fatal(err.text());
  const Settings settings;
  auto client = engine::Client::New(ClientOptions(host, cacert, cert, key, settings));
  if (client.err) log::Fatal(client.err.text());
  return std::make_unique<Swarm>(std::string(host), engine::NewServiceAPI(std::move(client.value)), settings,
                                 &secrets, std::move(instance));
}

Swarm::Swarm(std::string daemon_host, std::unique_ptr<engine::ServiceAPI> client, Settings settings,
             const secrets::EnvironmentSecrets* secrets, std::string instance)
    : daemon_host_(std::move(daemon_host)),
      client_(std::move(client)),
      settings_(settings),
      secrets_(secrets),
      instance_(std::move(instance)),
      tasks_(settings.threads) {}

Swarm::~Swarm() = default;

ServiceLookup Swarm::getService(std::int64_t id) {
  ServiceLookup out;
  auto listed = client_->ListServices(IDLabel(id));
  if (listed.err) {
    out.err = listed.err;
    return out;
  }
  // Another portal on the same swarm may have a service with the same ID: it is not ours to touch.
  std::erase_if(listed.value, [&](const engine::Service& s) {
    if (OwnedBy(s.Labels, instance_)) return false;
    std::lock_guard lock(foreign_mu_);
    if (foreign_.insert(s.ID).second) {
      log::Info("service of another portal instance left alone",
                {{"service_id", s.ID}, {"tessivar_id", id}, {"instance", s.Labels.at(std::string(LabelInstance))}});
    }
    return true;
  });
  if (listed.value.empty()) return out;
  out.found = true;
  out.service = std::move(listed.value.front());
  if (listed.value.size() > 1) {
    out.err = Error("found mulitple services with the same tessivar id " + std::to_string(id));
  }
  return out;
}

std::string Swarm::StatusOf(std::int64_t id) {
  auto tasks = client_->ListTasks(IDLabel(id));
  if (tasks.err) {
    log::Error("failed to list tasks");
    return {};
  }
  std::erase_if(tasks.value, [&](const engine::Task& t) { return !OwnedBy(t.Labels, instance_); });
  if (tasks.value.empty()) return std::string(domain::StatusKilled);
  // The first task as the Engine lists it; older attempts of the same service are not looked at.
  std::string status = StatusForTaskState(tasks.value.front().State);
  // Before the first request: a service that runs is reachable from the start, and no relayed
  // request waits for its route. One that has none yet (no port published) gets it on first use.
  if ((status == domain::StatusRunning || status == domain::StatusCreating) && routes_.Route(id).err) {
    (void)RebuildRoute(id);
  }
  return status;
}

std::string Swarm::CurrentStatus(std::int64_t id) {
  auto lookup = getService(id);
  if (!lookup.found) {
    if (!lookup.err) return std::string(domain::StatusKilled);
    log::Warn("failed to list swarm services", {{"tessivar_id", id}, {"error", lookup.err.text()}});
    return {};
  }
  // The service's own count settles the common case in one call.
  if (lookup.service.RunningTasks.value_or(0) > 0) return std::string(domain::StatusRunning);
  auto tasks = client_->ListTasks(IDLabel(id));
  if (tasks.err) {
    log::Warn("failed to list swarm tasks", {{"tessivar_id", id}, {"error", tasks.err.text()}});
    return {};
  }
  std::erase_if(tasks.value, [&](const engine::Task& t) { return !OwnedBy(t.Labels, instance_); });
  bool unknown = false;
  for (const auto& task : tasks.value) {
    const std::string status = StatusForTaskState(task.State);
    if (status == domain::StatusRunning || status == domain::StatusCreating) return std::string(domain::StatusRunning);
    unknown = unknown || status.empty();
  }
  // A state this portal does not know might be one that runs: the environment is not written off.
  return unknown ? std::string() : std::string(domain::StatusKilled);
}

domain::Resources Swarm::GetTotalResources() {
  domain::Resources total;
  auto nodes = client_->ListNodes();
  if (nodes.err) {
    // The metrics page keeps working while the swarm is away; it shows zeros.
    log::Error("failed to list nodes", {{"error", nodes.err.text()}});
    return total;
  }
  std::int64_t cpus = 0, memory = 0, gpus = 0;
  for (const auto& node : nodes.value) {
    cpus += node.NanoCPUs / 1000000000;
    memory += node.MemoryBytes / 1000000000;
    gpus += static_cast<std::int64_t>(node.GenericResources);
  }
  total.CPUs = static_cast<float>(cpus);
  total.GPUs = static_cast<float>(gpus);
  total.Memory = static_cast<float>(memory);
  return total;
}

void Swarm::Poll(queue::Queue<Environment>& queue, repository::Repository& repo) {
  for (;;) HandleLater(queue.Dequeue(), repo);
}

void Swarm::HandleLater(Environment env, repository::Repository& repo) {
  tasks_.Post([this, env = std::move(env), &repo]() mutable { Handle(std::move(env), repo); });
}

void Swarm::Handle(Environment env, repository::Repository& repo) {
  if (env.Status == domain::StatusEnqueued) return Create(std::move(env), repo);
  if (env.Status == domain::StatusExpunged) return Remove(std::move(env), repo);
  log::Error("swarm manager haven't implemented handling of received environment status",
             {{"id", env.ID}, {"status", env.Status}});
}

void Swarm::Remove(Environment env, repository::Repository& repo) {
  Store(env, repo, domain::StatusDeleting);
  // Nothing is relayed to the environment from here on, whatever becomes of its service.
  routes_.removeRoute(env.ID);
  auto lookup = getService(env.ID);
  if (lookup.err) log::Error("failed to list swarm services", {{"error", lookup.err.text()}});
  if (!lookup.found) {
    if (lookup.err) {
      // The listing failed: the service may well exist, so it is not written off as gone. The
      // record stays "deleting", as when the removal itself is refused.
      return;
    }
    log::Warn("couldn't find any swarm service with tessivar id", {{"service_id", ""}, {"tessivar_id", env.ID}});
    Store(env, repo, domain::StatusKilled);
    return;
  }
  const std::string& service_id = lookup.service.ID;
  log::Info("removing swarm service", {{"service_id", service_id}, {"tessivar_id", env.ID}});
  if (auto err = client_->RemoveService(service_id)) {
    log::Error("failed to remove swarm service",
               {{"service_id", service_id}, {"tessivar_id", env.ID}, {"error", err.text()}});
    return;
  }
  Store(env, repo, domain::StatusKilled);
}

}  // namespace tessivar::manager::swarm
