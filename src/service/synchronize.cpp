#include "service/synchronize.hpp"

#include <optional>
#include <string>

#include "support/log.hpp"
#include "uid/counter.hpp"

namespace tessivar::service {
namespace {

void RaiseCounter(std::int64_t id) {
  if (uid::Counter.load() < id) {
    log::Debug("updating counter", {{"value", id}});
    uid::Counter.store(id);
  }
}

void Mark(repository::Repository& repo, domain::Environment env, domain::Status status) {
  env.Status = status;
  repo.Update(env);
}

// Acts on one record by its stored status and the back end's answer (nothing: it cannot tell).
void Reconcile(EnvironmentQueue& queue, repository::Repository& repo, const domain::Environment& env,
               const std::optional<domain::Status>& answer) {
  using domain::Status;
  const Status stored = env.Status;
  const std::int64_t id = env.ID;
  const bool unknown = !answer;
  const Status back = answer.value_or(Status());
  // The answer as the log shows it: empty when the back end could not tell.
  const std::string_view told = back.Text();

  if (stored == Status::Killed) {
    if (unknown || back == Status::Killed) {
      log::Debug("found killed environment", {{"id", id}});
    } else {
      log::Error("synchronizing killed environment with unhandled status status",
                 {{"id", id}, {"status", told}});
    }
    return;
  }
  if (stored == Status::Running) {
    if (back == Status::Running) {
      log::Info("found running environment", {{"id", id}});
    } else {
      log::Error("synchronizing running environment caught with unhandled status",
                 {{"id", id}, {"status", told}});
    }
    return;
  }
  if (stored == Status::Enqueued) {
    // A back end that only knows workloads it started (the Slurm back end) answers "killed" for
    // a request that never reached it: the request was lost with the previous run's queue.
    if (unknown || back == Status::Enqueued || back == Status::Killed) {
      log::Info("re-enqueueing environment", {{"id", id}});
      queue.Prefill(env);
    } else if (back == Status::Running) {
      log::Info("found enq.eued environment already running", {{"id", id}});
      Mark(repo, env, Status::Running);
    } else if (back == Status::Creating) {
      log::Error("enqueued environment caught in creation is not handled", {{"id", id}});
    } else {
      log::Error("enqueued environment caught with unhandled status", {{"env", id}, {"status", told}});
    }
    return;
  }
  if (stored == Status::Expunged) {
    if (unknown || back == Status::Killed) {
      log::Info("found expunged environment already killed", {{"id", id}});
      Mark(repo, env, Status::Killed);
    } else if (back == Status::Deleting) {
      log::Error("expunged environment caught in deletion is not handled", {{"id", id}});
    } else {
      // Still there in some form: the manager removes it once its poll task runs.
      queue.Prefill(env);
    }
    return;
  }
  if (stored == Status::Creating) {
    log::Error("synchronizing environment stuck in creation is not handled", {{"id", id}});
    return;
  }
  if (stored == Status::Deleting) {
    // The previous run stopped part-way through a removal. Left alone, the record would count
    // against the limits for ever and its container might keep running; removing it again is
    // safe, because a removal that finds no container only marks the record "killed".
    log::Info("re-enqueueing environment caught in deletion", {{"id", id}, {"status", told}});
    domain::Environment again = env;
    again.Status = Status::Expunged;
    queue.Prefill(again);
    return;
  }
  log::Error("synchronizing environment with unhandled status status", {{"id", id}, {"status", told}});
}

}  // namespace

void Synchronize(EnvironmentQueue& queue, repository::Repository& repo, manager::Manager& manager) {
  for (const domain::Environment& env : repo.All()) {
    RaiseCounter(env.ID);
    Reconcile(queue, repo, env, manager.StatusOf(env.ID));
  }
}

}  // namespace tessivar::service
