#include "manager/swarm/swarm.hpp"

#include <boost/url/parse.hpp>

#include "manager/labels.hpp"
#include "manager/poll_loop.hpp"
#include "manager/engine/client.hpp"
#include "support/log.hpp"

namespace tessivar::manager::swarm {
namespace {

using domain::Environment;
using domain::Status;

}  // namespace

std::string IDLabel(std::int64_t id) { return std::string(LabelID) + "=" + std::to_string(id); }

std::optional<Status> StatusForTaskState(std::string_view state) {
  for (std::string_view s : {"new", "allocated", "pending", "assigned", "accepted", "preparing", "ready", "starting"}) {
    if (state == s) return Status::Creating;
  }
  if (state == "running") return Status::Running;
  if (state == "remove") return Status::Deleting;
  for (std::string_view s : {"complete", "failed", "shutdown", "rejected", "orphaned"}) {
    if (state == s) return Status::Killed;
  }
  return std::nullopt;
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

std::optional<Status> Swarm::StatusOf(std::int64_t id) {
  auto tasks = client_->ListTasks(IDLabel(id));
  if (tasks.err) {
    log::Error("failed to list tasks");
    return std::nullopt;
  }
  std::erase_if(tasks.value, [&](const engine::Task& t) { return !OwnedBy(t.Labels, instance_); });
  if (tasks.value.empty()) return Status::Killed;
  // The first task as the Engine lists it; older attempts of the same service are not looked at.
  const std::optional<Status> status = StatusForTaskState(tasks.value.front().State);
  // Before the first request: a service that runs is reachable from the start, and no relayed
  // request waits for its route. One that has none yet (no port published) gets it on first use.
  if ((status == Status::Running || status == Status::Creating) && routes_.Route(id).err) {
    (void)RebuildRoute(id);
  }
  return status;
}

std::optional<Status> Swarm::CurrentStatus(std::int64_t id) {
  auto lookup = getService(id);
  if (!lookup.found) {
    if (!lookup.err) return Status::Killed;
    log::Warn("failed to list swarm services", {{"tessivar_id", id}, {"error", lookup.err.text()}});
    return std::nullopt;
  }
  // The service's own count settles the common case in one call.
  if (lookup.service.RunningTasks.value_or(0) > 0) return Status::Running;
  auto tasks = client_->ListTasks(IDLabel(id));
  if (tasks.err) {
    log::Warn("failed to list swarm tasks", {{"tessivar_id", id}, {"error", tasks.err.text()}});
    return std::nullopt;
  }
  std::erase_if(tasks.value, [&](const engine::Task& t) { return !OwnedBy(t.Labels, instance_); });
  bool unknown = false;
  for (const auto& task : tasks.value) {
    const std::optional<Status> status = StatusForTaskState(task.State);
    if (status == Status::Running || status == Status::Creating) return Status::Running;
    unknown = unknown || !status;
  }
  // A state this portal does not know might be one that runs: the environment is not written off.
  if (unknown) return std::nullopt;
  return Status::Killed;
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
  PollQueue(queue, [&](Environment env) { HandleLater(std::move(env), repo); });
}

void Swarm::HandleLater(Environment env, repository::Repository& repo) {
  tasks_.Post([this, env = std::move(env), &repo]() mutable { Handle(std::move(env), repo); });
}

void Swarm::Handle(Environment env, repository::Repository& repo) {
  Dispatch(*this, std::move(env), repo, {"swarm manager haven't implemented handling of received environment status"});
}

void Swarm::Remove(Environment env, repository::Repository& repo) {
  {
    // A launch finishing now either stored "running" already (overwritten here) or sees "deleting".
    std::lock_guard finishing(finish_mu_);
    Store(env, Status::Deleting, repo);
    // Nothing is relayed to the environment from here on, whatever becomes of its service.
    routes_.removeRoute(env.ID);
  }
  auto lookup = getService(env.ID);
  if (lookup.err) log::Error("failed to list swarm services", {{"error", lookup.err.text()}});
  if (!lookup.found) {
    if (lookup.err) {
      // The listing failed: the service may well exist, so it is not written off as gone. The
      // record stays "deleting", as when the removal itself is refused.
      return;
    }
    log::Warn("couldn't find any swarm service with tessivar id", {{"service_id", ""}, {"tessivar_id", env.ID}});
    Store(env, Status::Killed, repo);
    return;
  }
  const std::string& service_id = lookup.service.ID;
  log::Info("removing swarm service", {{"service_id", service_id}, {"tessivar_id", env.ID}});
  if (auto err = client_->RemoveService(service_id)) {
    log::Error("failed to remove swarm service",
               {{"service_id", service_id}, {"tessivar_id", env.ID}, {"error", err.text()}});
    return;
  }
  Store(env, Status::Killed, repo);
}

}  // namespace tessivar::manager::swarm
