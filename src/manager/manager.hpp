#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/catalogue.hpp"
#include "domain/environment.hpp"
#include "manager/progress.hpp"
#include "queue/queue.hpp"
#include "repository/repository.hpp"
#include "support/error.hpp"

namespace tessivar::work {
class Folders;
}

namespace tessivar::manager {

// Where a route relays to: "http://" host ":" port, empty path, no query. The relay itself (how a
// request is carried to the target) lives in the HTTP layer; this record is all a route holds, so
// copying it out of the route table on every relayed request is cheap.
struct RelayTarget {
  std::string scheme = "http";
  std::string host;
  std::string port;

  // For log lines and tests: an IPv6 address goes in brackets.
  std::string URL() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    return scheme + "://" + (ipv6 ? "[" + host + "]" : host) + ":" + port;
  }
  friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};

// What Route answers while the back end rebuilds a route it lacks (a restart emptied its table):
// the caller may hold the request and ask again shortly rather than fail it. A fixed error value:
// test for it with Error::Is, never by its text.
inline const Error& RouteBeingRebuilt() {
  static const Error rebuilding("the route is being rebuilt");
  return rebuilding;
}

// A back end: runs, stops, observes and routes to environments on one platform.
//
// Threads: Poll runs in one background task for the life of the process and calls Create and
// Remove itself. Route is called from request handlers (I/O threads included) concurrently with
// Create: it must only take the route table's lock and never block on the platform.
// GetTotalResources runs in the metrics handler (a worker thread) and may block on the platform.
// StatusOf is called only by start-up synchronisation, before Poll starts.
class Manager {
 public:
  virtual ~Manager() = default;

  // For a record with status "enqueued": starts the workload; the store shows "creating", then
  // "running" once the route is registered. Failures are logged.
  virtual void Create(domain::Environment env, repository::Repository& repo) = 0;
  // The back end's total processors, GPUs and memory (10^9 bytes); Name and Description empty.
  virtual domain::Resources GetTotalResources() = 0;
  // Consumes the queue for ever: "enqueued" records are created, "expunged" ones removed.
  virtual void Poll(queue::Queue<domain::Environment>& queue, repository::Repository& repo) = 0;
  // For a record with status "expunged": the store shows "deleting", then "killed".
  virtual void Remove(domain::Environment env, repository::Repository& repo) = 0;
  // A copy of the registered route, or an error when there is none (RouteBeingRebuilt when one is on
  // its way).
  virtual Result<RelayTarget> Route(std::int64_t id) = 0;
  // The back end's own view of the environment's status, nothing when it cannot tell.
  virtual std::optional<domain::Status> StatusOf(std::int64_t id) = 0;
  // The platform asked now: "running" while the environment's workload runs, "killed" once it has
  // stopped or is gone, nothing when the back end cannot tell (or does not ask). Blocks on the
  // platform; called off the request path, concurrently with the poll task, when the relay cannot
  // reach an environment that the store shows running.
  virtual std::optional<domain::Status> CurrentStatus(std::int64_t id) {
    (void)id;
    return std::nullopt;
  }
  // Whether the back end can run environments for this signed-in user (one whose jobs run under
  // their own account needs them to have one). Asked before a launch is accepted, on a worker
  // thread; may look the user up in the system's account database.
  virtual bool AcceptsUser(std::string_view user) {
    (void)user;
    return true;
  }

  // The implementation's name, for the start-up log ("Docker", "Slurm", "Swarm").
  virtual std::string_view Name() const = 0;

  // From now on each new environment gets its user's work folder (prepared by `folders`, which
  // outlives the manager) mounted at its flavor's WorkDir. Called at start-up before Poll.
  virtual void UseWorkFolders(work::Folders* folders) { (void)folders; }

  // A launch whose workload runs but whose server has not answered yet: the back end looks at the
  // workload and reports a failure (it exited, it ran out of memory) to its progress sink. Blocks
  // on the platform; called by the readiness watch, off the request path.
  virtual void CheckStarting(const domain::Environment& env) { (void)env; }

  // Where launches' progress goes; set once at start-up, before Poll starts.
  void ReportProgressTo(ProgressSink& sink) { progress_ = &sink; }

 protected:
  ProgressSink& progress() const { return *progress_; }

 private:
  ProgressSink* progress_ = &NoProgress::Instance();
};

}  // namespace tessivar::manager
