#pragma once

#include <chrono>
#include <cstddef>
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
#include "manager/engine/options.hpp"
#include "manager/engine/service_api.hpp"
#include "manager/manager.hpp"
#include "manager/route_table.hpp"
#include "manager/swarm/task_pool.hpp"
#include "secrets/environment_secrets.hpp"

namespace tessivar::manager::swarm {

// Builds the Swarm back end for the daemon at `host` ("tcp://manager:2376"), reached with mutual
// TLS: `cacert` holds the only trusted roots, `cert` and `key` are the portal's identity. The API
// version is settled with the daemon before the first request; nothing is sent here. Ends the
// process (status 1) when the client cannot be built; unreadable certificate files give a message
// beginning "failed to create tls config". `secrets` (outliving the manager) gives each service its
// environment's secret; `instance` is this portal's instance label: services labelled for another
// instance are left alone.
std::unique_ptr<Manager> NewSwarm(std::string_view host, std::string_view cacert, std::string_view cert,
                                  std::string_view key, const secrets::EnvironmentSecrets& secrets,
                                  std::string instance);

struct Settings {
  std::chrono::milliseconds poll_interval{1000};  // between two service listings while waiting
  int max_polls = 180;                            // listings before a creation gives up
  std::size_t threads = 8;                        // threads that make Engine calls for tasks
  // The longest one Engine call may take, answer included. A daemon that hangs holds a task thread
  // this long at most, so a few hung calls cannot stop every other creation and removal for the
  // HTTP client's own limit of minutes.
  std::chrono::milliseconds engine_call_limit{30000};
  // After a route rebuild that failed (no such service, the daemon away), how long requests for the
  // environment are answered with that failure before the next rebuild is tried.
  std::chrono::milliseconds route_retry_after{2000};
};

// The client options NewSwarm builds: mutual TLS with the three files, version negotiation, one
// kept-alive connection per task thread, and each call bounded by engine_call_limit.
engine::Options ClientOptions(std::string_view host, std::string_view cacert, std::string_view cert,
                              std::string_view key, const Settings& settings);
// Whether `host` is an address the swarm can be reached at over mutual TLS: a tcp:// or https://
// URL. Any other (unix://, ssh://, http://) is refused with a message saying so.
Error CheckDaemonHost(std::string_view host);

// Where a service is reached: the daemon's host name (an IPv6 literal without brackets) and the
// port the swarm published for the service.
struct Endpoint {
  std::string host;
  std::uint32_t port = 0;
  // "host:port", an IPv6 literal in brackets: for log lines.
  std::string Text() const;
};

// What getService found.
struct ServiceLookup {
  engine::Service service;
  bool found = false;
  Error err;
};

// Every environment runs as a one-task service on a worker node of a swarm, found again by its
// labels after a restart. Each dequeued record is handled by a task of its own on the task pool,
// so a slow creation never holds up the queue.
class Swarm final : public Manager {
 public:
  // secrets: when given, each service gets its environment's secret in its containers'
  // environment. instance: this portal's instance label ("" claims every service).
  Swarm(std::string daemon_host, std::unique_ptr<engine::ServiceAPI> client, Settings settings = {},
        const secrets::EnvironmentSecrets* secrets = nullptr, std::string instance = {});
  ~Swarm() override;

  // Manager. Create returns once the service is asked for; the wait for its task continues on the
  // task pool.
  void Create(domain::Environment env, repository::Repository& repo) override;
  domain::Resources GetTotalResources() override;
  void Poll(queue::Queue<domain::Environment>& queue, repository::Repository& repo) override;
  void Remove(domain::Environment env, repository::Repository& repo) override;
  // Never waits on the daemon (it runs on the HTTP server's I/O threads): a route the table lacks
  // is rebuilt on the task pool, and while that runs the answer is RouteBeingRebuilt (the relay
  // holds the request and asks again); the requests after the rebuild find the route.
  Result<RelayTarget> Route(std::int64_t id) override;
  // The task's status as the Engine lists it. Start-up synchronisation asks it for every stored
  // record before the first request is served: a service that runs (or is on its way up) gets its
  // route rebuilt here, so relayed requests find it from the start.
  std::optional<domain::Status> StatusOf(std::int64_t id) override;
  // "running" while the service reports a running task or has one that runs or is on its way to
  // running (a restart after a crash); "killed" when this instance has no such service or none of
  // its tasks can run any more; nothing when the daemon does not answer or a task is in a state
  // outside the table. At most two Engine calls, each bounded by engine_call_limit.
  std::optional<domain::Status> CurrentStatus(std::int64_t id) override;
  std::string_view Name() const override { return "Swarm"; }
  // Lists the tasks of a launch whose server does not answer yet; a rejected or failed task is
  // reported as the launch's failure.
  void CheckStarting(const domain::Environment& env) override;
  void UseWorkFolders(work::Folders* folders) override { work_ = folders; }

  // Handles one dequeued record: "enqueued" is created, "expunged" removed, anything else logged.
  void Handle(domain::Environment env, repository::Repository& repo);
  // Runs Handle for `env` on the task pool.
  void HandleLater(domain::Environment env, repository::Repository& repo);
  // Waits until every task has finished (tests).
  void Drain() { tasks_.Drain(); }

  ServiceLookup getService(std::int64_t id);
  // The service's endpoint: the daemon's host name and the first published port.
  Result<Endpoint> getEndpoint(const engine::Service& service) const;
  void registerRoute(std::int64_t id, RelayTarget proxy) { routes_.registerRoute(id, std::move(proxy)); }
  // Looks the service up and registers its route; blocks on the daemon. What Route runs on the
  // task pool for a missing route.
  Result<RelayTarget> RebuildRoute(std::int64_t id);

 private:
  struct Creation;
  void waitForService(std::shared_ptr<Creation> creation);
  void finishCreation(const Creation& creation, const engine::Service& service);
  // Starts a rebuild of a missing route unless one is under way or failed only a moment ago; the
  // error is what this request gets.
  Error startRebuild(std::int64_t id);

  std::string daemon_host_;
  std::unique_ptr<engine::ServiceAPI> client_;
  Settings settings_;
  const secrets::EnvironmentSecrets* secrets_;
  std::string instance_;
  work::Folders* work_ = nullptr;  // set before Poll starts; none: environments get no work folder
  std::mutex foreign_mu_;
  std::set<std::string> foreign_;  // other instances' services already logged
  RouteTable routes_;
  // Routes being rebuilt, and failed rebuilds not to be tried again before their time.
  struct Rebuild {
    bool running = false;
    std::chrono::steady_clock::time_point retry_at{};
    Error failure;
  };
  std::mutex rebuilds_mu_;
  std::map<std::int64_t, Rebuild> rebuilds_;
  std::set<std::int64_t> missed_;  // environments whose route miss was logged at info once
  // Orders a launch's last step (route and "running") against a removal's first ("deleting"):
  // whichever comes second sees the other, so a launch never writes "running" over a deletion.
  std::mutex finish_mu_;
  TaskPool tasks_;  // last: its threads stop before the members they use go away
};

// The label filter of one environment: "tessivar.id=42".
std::string IDLabel(std::int64_t id);
// The service asked for an environment: the labels on the service and its container (the instance
// label too when `instance` is not empty), the flavor's arguments, the allocation's limits, workers
// only, one ingress port. `env` carries "NAME=value" entries for the container (the secret).
engine::ServiceSpec ServiceSpecFor(std::int64_t id, const domain::Flavor& flavor, const domain::Resources& allocation,
                                   std::vector<std::string> env = {}, std::string_view instance = {});
// A product formed in single precision and truncated toward zero: 1.5 CPUs give 1500000000.
std::int64_t Billions(float amount);
// The environment status for a swarm task state; nothing for a state outside the table.
std::optional<domain::Status> StatusForTaskState(std::string_view state);
// The host name of a daemon address ("tcp://192.0.2.10:2376" gives "192.0.2.10"), IPv6 literals
// without brackets. Errors on an address that is not a URL with a host.
Result<std::string> DaemonHostName(std::string_view daemon_host);

}  // namespace tessivar::manager::swarm
