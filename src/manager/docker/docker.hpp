#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/catalogue.hpp"
#include "domain/environment.hpp"
#include "manager/engine/container_api.hpp"
#include "manager/manager.hpp"
#include "manager/route_table.hpp"
#include "secrets/environment_secrets.hpp"

namespace tessivar::manager::docker {

// The default back end: one container per environment on one Docker daemon, relayed to through
// the host port the daemon publishes for the flavor's port.
//
// docker_host is the docker-host option: empty for the daemon the process environment names
// (DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH, DOCKER_TLS_VERIFY; else the local socket),
// or an ssh URL "ssh://[user@]host[:port][/socket]" for a remote daemon reached through `ssh`.
// Rebuilds the state from the daemon's running labelled containers before it returns. Ends the
// process (status 1, the message on standard error) when the client cannot be made, the host is
// not an ssh URL, or the rebuild fails: the daemon does not answer, a label is not a number, or
// the store lacks a labelled container's environment.
//
// `secrets` (outliving the manager; the program always gives them) puts each environment's secret in
// its container's environment; `instance` is this portal's instance label: containers labelled for
// another instance are left alone ("" claims every container).
std::unique_ptr<Manager> NewDocker(std::string_view docker_host, repository::Repository& repo,
                                   const secrets::EnvironmentSecrets* secrets = nullptr, std::string instance = {});

// The manager itself; NewDocker is its only production constructor. Tests build it on a fake
// ContainerAPI and call initialize themselves.
class Docker final : public Manager {
 public:
  // remote: the host that route targets name. local: the daemon runs on this host, so published
  // ports are bound to 127.0.0.1 only. secrets: when given, each container gets its environment's
  // secret in its environment. instance: this portal's instance label ("" claims every container).
  Docker(std::string remote, bool local, std::unique_ptr<engine::ContainerAPI> cli,
         const secrets::EnvironmentSecrets* secrets = nullptr, std::string instance = {});

  // Rebuilds containers and routes from the running labelled containers. Any error is fatal to
  // the caller (NewDocker ends the process with it).
  Error initialize(repository::Repository& repo);

  // Manager
  void Create(domain::Environment env, repository::Repository& repo) override;
  domain::Resources GetTotalResources() override;
  void Poll(queue::Queue<domain::Environment>& queue, repository::Repository& repo) override;
  void Remove(domain::Environment env, repository::Repository& repo) override;
  Result<RelayTarget> Route(std::int64_t id) override;
  std::optional<domain::Status> StatusOf(std::int64_t id) override;
  std::optional<domain::Status> CurrentStatus(std::int64_t id) override;
  std::string_view Name() const override { return "Docker"; }
  // Inspects the container of a launch whose server does not answer yet; one that stopped is
  // reported failed (out of memory, or its exit code with the last lines of its output).
  void CheckStarting(const domain::Environment& env) override;
  void UseWorkFolders(work::Folders* folders) override { work_ = folders; }


 private:
  Result<domain::Environment> get(std::int64_t id) const;
  void update(std::int64_t id, domain::Status status);
  void registerRoute(std::int64_t id, const std::string& port);

  Result<std::string> createContainer(const domain::Environment& env, const domain::Flavor& flavor,
                                      const domain::Resources& allocation);
  // The running containers that are this instance's; another instance's are logged once each.
  Result<std::vector<engine::ContainerSummary>> listOwnContainers();
  Error startContainer(const std::string& id);
  Result<engine::ContainerInspect> inspectContainer(const std::string& id);
  Error killContainer(const std::string& id);
  Result<std::vector<engine::ContainerSummary>> listContainers();

  std::string remote_;
  engine::PortBinding publish_;  // the one binding asked for each flavor port
  // The environments this manager knows, in the order it learnt them. Touched only by
  // construction, by StatusOf during start-up synchronisation and then by the poll task alone,
  // never at the same time, so it needs no lock.
  domain::Environments containers_;
  RouteTable routes_;
  std::unique_ptr<engine::ContainerAPI> cli_;
  const secrets::EnvironmentSecrets* secrets_;
  std::string instance_;
  std::set<std::string> foreign_;  // other instances' containers already logged (poll task only)
  // The container of each launch, for the readiness watch's checks (its own thread).
  std::mutex launched_mu_;
  std::map<std::int64_t, std::string> launched_;
  // Inspects a started container: false, with the failure reported, when it no longer runs.
  bool reportIfStopped(const domain::Environment& env, const std::string& container,
                       const engine::ContainerState& state);
  work::Folders* work_ = nullptr;   // set before Poll starts; none: environments get no work folder
};

// A container's processor and memory limits: a quota of CPUs x 100000 µs in every period of
// 100000 µs, and Memory x 10^9 bytes ("tiny": 150000 and 2000000000; "small": 200000 and
// 8000000000).
inline constexpr std::int64_t kCpuPeriod = 100000;
struct ContainerLimits {
  std::int64_t CpuPeriod = kCpuPeriod;
  std::int64_t CpuQuota = 0;
  std::int64_t Memory = 0;
  friend bool operator==(const ContainerLimits&, const ContainerLimits&) = default;
};
ContainerLimits LimitsFor(const domain::Resources& allocation);

// Renders a flavor for a log value: {name image description port}.
std::string FlavorText(const domain::Flavor& flavor);

// The route host for a docker-host value: "127.0.0.1" when empty, else the ssh URL's host name
// (without user, port or path; IPv6 without brackets). Errors as the ssh URL parser reports them.
Result<std::string> RemoteFor(std::string_view docker_host);

}  // namespace tessivar::manager::docker
