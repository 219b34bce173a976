#include "manager/docker/docker.hpp"

#include <cmath>
#include <cstdlib>

#include "domain/id.hpp"
#include "manager/docker/launch_failure.hpp"
#include "manager/labels.hpp"
#include "manager/poll_loop.hpp"
#include "manager/work_mount.hpp"
#include "manager/engine/client.hpp"
#include "manager/engine/ssh_url.hpp"
#include "support/log.hpp"

namespace tessivar::manager::docker {
namespace {

using domain::Environment;
using manager::Cause;
using manager::Phase;


std::string Text(const Environment& env) { return domain::ToText(env); }

// The environment ID on a container's label, read as page paths read it.
Result<std::int64_t> IDFromLabel(std::string_view text) {
  std::int64_t id = 0;
  if (!domain::ParseID(text, id)) {
    return {0, Error("problem reading label " + std::string(LabelID) + "=\"" + std::string(text) +
                     "\", not a decimal integer")};
  }
  return {id, {}};
}

bool LoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1" || host == "[::1]";
}

// A DOCKER_HOST on another machine still gets routes to 127.0.0.1, which cannot reach its
// containers; say so once instead of failing every relay silently.
void WarnAboutRemoteTCP(const engine::Options& options) {
  const std::string& host = options.host;
  const auto scheme_end = host.find("://");
  if (scheme_end == std::string::npos || host.starts_with("unix://")) return;
  std::string_view rest = std::string_view(host).substr(scheme_end + 3);
  std::string_view name = rest.substr(0, rest.find_last_of(':') == std::string_view::npos ? rest.size()
                                                                                         : rest.find_last_of(':'));
  if (!LoopbackHost(name)) {
    log::Warn("DOCKER_HOST names another machine but routes lead to 127.0.0.1; use docker-host with an ssh URL",
              {{"host", host}});
  }
}

}  // namespace

std::string FlavorText(const domain::Flavor& flavor) {
  return "{" + flavor.Name + " " + flavor.Image + " " + flavor.Description + " " + flavor.Port + "}";
}

Result<std::string> RemoteFor(std::string_view docker_host) {
  if (docker_host.empty()) return {"127.0.0.1", {}};
  if (!docker_host.starts_with("ssh://")) {
    return {{}, Error("docker host \"" + std::string(docker_host) +
                      "\" is not an ssh URL; a remote daemon is reached as ssh://[user@]host[:port][/socket-path]")};
  }
  auto target = engine::ParseSSHURL(docker_host);
  if (target.err) return {{}, target.err};
  return {target.value.host, {}};
}

std::unique_ptr<Manager> NewDocker(std::string_view docker_host, repository::Repository& repo,
                                   const secrets::EnvironmentSecrets* secrets, std::string instance) {
  log::Warn("Docker manager implementation is unstable");
  auto remote = RemoteFor(docker_host);
  if (remote.err) log::Fatal(remote.err.text());

  auto options = engine::OptionsFromEnvironment(std::getenv);
  if (!docker_host.empty()) {
    // Over ssh only the API version is taken from the environment; the daemon's address is the
    // ssh URL, and ssh brings its own encryption.
    options.host = std::string(docker_host);
    options.tls = false;
  } else {
    WarnAboutRemoteTCP(options);
  }
  auto client = engine::Client::New(options);
  if (client.err) log::Fatal(client.err.text());

  auto manager = std::make_unique<Docker>(remote.value, docker_host.empty(),
                                          engine::NewContainerAPI(std::move(client.value)), secrets,
                                          std::move(instance));
  if (auto err = manager->initialize(repo)) log::Fatal(err.text());
  return manager;
}

Docker::Docker(std::string remote, bool local, std::unique_ptr<engine::ContainerAPI> cli,
               const secrets::EnvironmentSecrets* secrets, std::string instance)
    : remote_(std::move(remote)), cli_(std::move(cli)), secrets_(secrets), instance_(std::move(instance)) {
  // The environment's secret guards its port; on this host the port is still bound to loopback
  // only, so nothing off the machine even reaches it. A remote daemon publishes on its own
  // interfaces, which the portal has to reach.
  publish_.HostIp = local ? "127.0.0.1" : "";
  publish_.HostPort = "";
}

Error Docker::initialize(repository::Repository& repo) {
  auto listed = listOwnContainers();
  if (listed.err) return listed.err;
  for (const auto& container : listed.value) {
    auto label = container.Labels.find(std::string(LabelID));
    if (label == container.Labels.end()) continue;
    auto id = IDFromLabel(label->second);
    if (id.err) return id.err;
    auto stored = repo.Get(id.value);
    if (stored.err) return stored.err;
    containers_.push_back(stored.value);

    const engine::PortSummary* published = nullptr;
    for (const auto& port : container.Ports) {
      if (port.PublicPort != 0) {
        published = &port;
        break;
      }
    }
    if (!published) {
      // Known (StatusOf answers for it, so a deletion still reaches it) but unreachable.
      log::Error("container publishes no port, no route registered",
                 {{"id", id.value}, {"container", container.ID}});
      continue;
    }
    registerRoute(id.value, std::to_string(published->PublicPort));
  }
  return {};
}

Result<Environment> Docker::get(std::int64_t id) const {
  for (const auto& env : containers_) {
    if (env.ID == id) return {env, {}};
  }
  return {{}, Error("container for environment id " + std::to_string(id) + " not found")};
}

void Docker::update(std::int64_t id, domain::Status status) {
  for (auto& env : containers_) {
    if (env.ID == id) {
      env.Status = status;
      log::Debug("updated environment", {{"id", id}, {"status", status.Text()}});
      return;
    }
  }
}

void Docker::registerRoute(std::int64_t id, const std::string& port) {
  auto relay_target = createReverseProxy(remote_, port);
  if (relay_target.err) {
    log::Error("problem registering route", {{"id", id}, {"err", relay_target.err.text()}});
    return;
  }
  routes_.registerRoute(id, std::move(relay_target.value));
}

void Docker::Poll(queue::Queue<Environment>& queue, repository::Repository& repo) {
  PollQueue(queue, [&](Environment env) {
    // Create finds the record among the ones this manager knows.
    if (env.Status == domain::Status::Enqueued) containers_.push_back(env);
    Dispatch(*this, std::move(env), repo, {"received unhandled environment status", false});
  });
}

void Docker::Create(Environment env, repository::Repository& repo) {
  log::Debug("creating", [&] { return log::FieldList{{"environment", Text(env)}}; });
  update(env.ID, domain::Status::Creating);
  auto record = get(env.ID);
  if (record.err) {
    log::Error("Aborting creating of environment", {{"environment", Text(env)}});
    return;
  }
  // A deletion accepted while the record waited in the queue must not be overwritten: its removal
  // follows in the queue and would find nothing, and a restart in between would lose it.
  if (DeletedMeanwhile(repo, env.ID)) return;
  repo.Update(record.value);
  progress().Report(env, {Phase::Submitted, "Handed to the Docker daemon.", Cause::None, std::nullopt});

  auto flavor = domain::LookupFlavor(record.value.Flavor);
  if (!flavor) {
    // The flavor was valid when the request was accepted; a record from an older catalogue is
    // not started and stays "creating" until the expiry sweep discards it.
    log::Error("flavor not in the catalogue, environment not started",
               {{"id", env.ID}, {"flavor", record.value.Flavor}});
    progress().Report(env, {Phase::Failed, "The flavor " + record.value.Flavor + " is no longer offered.",
                            Cause::BackEnd, std::nullopt});
    return;
  }
  auto allocation = domain::LookupAllocation(record.value.Allocation);
  if (!allocation) {
    // Same as a flavor that left the catalogue: without its limits the container is not started.
    log::Error("allocation not in the catalogue, environment not started",
               {{"id", env.ID}, {"allocation", record.value.Allocation}});
    progress().Report(env, {Phase::Failed, "The allocation " + record.value.Allocation + " is no longer offered.",
                            Cause::BackEnd, std::nullopt});
    return;
  }
  auto created = createContainer(record.value, *flavor, *allocation);
  if (created.err) {
    progress().Report(env, CreateRefused(flavor->Image, created.err));
    return;
  }
  const std::string& container = created.value;
  {
    std::lock_guard guard(launched_mu_);
    launched_[env.ID] = container;
  }
  if (Error err = startContainer(container)) {
    progress().Report(env, StartRefused(err));
    return;
  }
  auto inspected = inspectContainer(container);
  if (inspected.err) {
    progress().Report(env, {Phase::Failed, "The Docker daemon could not inspect the container: " +
                                               DaemonMessage(inspected.err),
                            Cause::BackEnd, std::nullopt});
    return;
  }
  if (!reportIfStopped(env, container, inspected.value.State)) return;

  auto bindings = inspected.value.Ports.find(flavor->Port);
  if (bindings == inspected.value.Ports.end() || bindings->second.empty() ||
      bindings->second.front().HostPort.empty()) {
    log::Error("container publishes no port", {{"id", container}, {"port", flavor->Port}});
    progress().Report(env, {Phase::Failed, "The Docker daemon published no port for the environment.",
                            Cause::BackEnd, std::nullopt});
    return;
  }
  registerRoute(env.ID, bindings->second.front().HostPort);
  progress().Report(env, {Phase::Starting, "The container runs; waiting for its server to answer.", Cause::None,
                          std::nullopt});
  update(env.ID, domain::Status::Running);
  record = get(env.ID);
  if (record.err) {
    log::Error("Catastrophic failure in creation, container have gone missing", {{"environment", Text(env)}});
    return;
  }
  // The same while the container started: the queued removal kills it.
  if (DeletedMeanwhile(repo, env.ID)) return;
  repo.Update(record.value);
}

void Docker::Remove(Environment env, repository::Repository& repo) {
  Store(env, domain::Status::Deleting, repo);
  routes_.removeRoute(env.ID);
  {
    std::lock_guard guard(launched_mu_);
    launched_.erase(env.ID);
  }

  // A failed listing is logged by listContainers and counts as no container at all.
  auto listed = listOwnContainers();
  const std::string want = std::to_string(env.ID);
  for (const auto& container : listed.value) {
    auto label = container.Labels.find(std::string(LabelID));
    if (label == container.Labels.end() || label->second != want) continue;
    killContainer(container.ID);  // a failed kill is logged; the environment is gone for its user
    Store(env, domain::Status::Killed, repo);
    return;
  }
  log::Error("no running environment not found for deletion, marking as killed", {{"id", env.ID}});
  Store(env, domain::Status::Killed, repo);
}

bool Docker::reportIfStopped(const Environment& env, const std::string& container,
                             const engine::ContainerState& state) {
  // "created" only for a moment after start; anything but running or restarting has ended. A
  // daemon that reports no state at all is taken at its word that the start succeeded.
  if (state.Status.empty() || state.Running || state.Status == "created" || state.Status == "restarting") return true;
  auto logs = cli_->Logs(container, 20);
  progress().Report(env, Stopped(state, logs.err ? std::string() : logs.value));
  log::Info("container stopped before serving",
            {{"id", env.ID}, {"container", container}, {"exit_code", state.ExitCode}, {"oom", state.OOMKilled}});
  return false;
}

void Docker::CheckStarting(const Environment& env) {
  std::string container;
  {
    std::lock_guard guard(launched_mu_);
    auto it = launched_.find(env.ID);
    if (it == launched_.end()) return;
    container = it->second;
  }
  auto inspected = cli_->InspectContainer(container);
  if (inspected.err) {
    // Removed meanwhile (the daemon forgets a killed container only when it is removed).
    log::Debug("starting container not inspected", {{"id", env.ID}, {"err", inspected.err.text()}});
    return;
  }
  reportIfStopped(env, container, inspected.value.State);
}

Result<RelayTarget> Docker::Route(std::int64_t id) {
  auto route = routes_.Route(id);
  if (route.err) return {{}, Error("route for environment id " + std::to_string(id) + " not found")};
  return route;
}

std::optional<domain::Status> Docker::StatusOf(std::int64_t id) {
  auto record = get(id);
  if (record.err) return std::nullopt;
  return record.value.Status;
}

// The daemon lists running containers only: one that exited, or was removed, is not there.
std::optional<domain::Status> Docker::CurrentStatus(std::int64_t id) {
  auto listed = listContainers();
  if (listed.err) return std::nullopt;
  const std::string want = std::to_string(id);
  for (const auto& container : listed.value) {
    auto label = container.Labels.find(std::string(LabelID));
    if (label != container.Labels.end() && label->second == want) return domain::Status::Running;
  }
  return domain::Status::Killed;
}

domain::Resources Docker::GetTotalResources() {
  domain::Resources total;
  auto info = cli_->Info();
  if (info.err) {
    // The metrics page keeps working while the daemon is away; it shows zeros.
    log::Error("failed to get system information", {{"err", info.err.text()}});
    return total;
  }
  total.CPUs = static_cast<float>(info.value.NCPU);
  total.Memory = static_cast<float>(info.value.MemTotal / 1000000000);
  return total;
}

ContainerLimits LimitsFor(const domain::Resources& allocation) {
  // Rounded, not truncated: 1.5f * 100000 is exact, but a float like 0.3 is not, and a quota one
  // microsecond short of what the start page promises would be a fault nobody could see.
  ContainerLimits limits;
  limits.CpuQuota = std::llround(static_cast<double>(allocation.CPUs) * static_cast<double>(kCpuPeriod));
  limits.Memory = std::llround(static_cast<double>(allocation.Memory) * 1e9);
  return limits;
}

Result<std::string> Docker::createContainer(const Environment& env, const domain::Flavor& flavor,
                                            const domain::Resources& allocation) {
  const std::string id = std::to_string(env.ID);
  engine::ContainerConfig config;
  config.Image = flavor.Image;
  config.Entrypoint = flavor.Entrypoint();
  config.Cmd = flavor.Command(id);
  // The secret travels in the container's environment: the daemon and root see it, other users and
  // other containers do not, and it never shows on a command line.
  if (secrets_) config.Env = {secrets_->Variable(env)};
  config.Labels = {{std::string(LabelMarker), std::string(LabelMarkerValue)}, {std::string(LabelID), id}};
  if (!instance_.empty()) config.Labels.emplace(std::string(LabelInstance), instance_);
  config.PortBindings = {{flavor.Port, {publish_}}};
  const ContainerLimits limits = LimitsFor(allocation);
  config.CpuPeriod = limits.CpuPeriod;
  config.CpuQuota = limits.CpuQuota;
  config.Memory = limits.Memory;
  if (work_) {
    auto mount = PrepareWorkMount(*work_, env, flavor);
    if (mount.err) {
      log::Error("failed to prepare work folder", {{"id", id}, {"user", env.User}, {"err", mount.err.text()}});
      return {{}, mount.err};
    }
    config.Mounts = {{std::move(mount.value.source), std::move(mount.value.target)}};
  }
  auto created = cli_->CreateContainer(config);
  if (created.err) {
    log::Error("failed to create container", {{"id", id}, {"flavor", FlavorText(flavor)}, {"err", created.err.text()}});
    return created;
  }
  log::Info("created container", {{"id", created.value}, {"image", flavor.Image}});
  return created;
}

Error Docker::startContainer(const std::string& id) {
  auto err = cli_->StartContainer(id);
  if (err) {
    log::Error("failed to start container", {{"id", id}, {"err", err.text()}});
    return err;
  }
  log::Info("started container", {{"id", id}});
  return {};
}

Result<engine::ContainerInspect> Docker::inspectContainer(const std::string& id) {
  auto inspected = cli_->InspectContainer(id);
  if (inspected.err) {
    log::Error("failed to inspect container", {{"id", id}, {"err", inspected.err.text()}});
    return inspected;
  }
  log::Debug("inspected continer", {{"id", id}});
  return inspected;
}

Error Docker::killContainer(const std::string& id) {
  auto err = cli_->KillContainer(id, "SIGKILL");
  if (err) {
    log::Error("failed to kill container", {{"id", id}, {"err", err.text()}});
    return err;
  }
  log::Info("killed container", {{"id", id}});
  return {};
}

Result<std::vector<engine::ContainerSummary>> Docker::listOwnContainers() {
  auto listed = listContainers();
  if (listed.err) return listed;
  std::vector<engine::ContainerSummary> own;
  for (auto& container : listed.value) {
    if (OwnedBy(container.Labels, instance_)) {
      own.push_back(std::move(container));
      continue;
    }
    if (foreign_.insert(container.ID).second) {
      const auto label = container.Labels.find(std::string(LabelInstance));
      log::Info("container of another portal instance left alone",
                {{"container", container.ID}, {"instance", label->second}});
    }
  }
  return {std::move(own), {}};
}

Result<std::vector<engine::ContainerSummary>> Docker::listContainers() {
  auto listed = cli_->ListContainers();
  if (listed.err) {
    log::Error("failed to list containers", {{"err", listed.err.text()}});
    return listed;
  }
  log::Debug("listed containers");
  return listed;
}

}  // namespace tessivar::manager::docker
