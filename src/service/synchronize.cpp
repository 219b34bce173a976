#include "service/synchronize.hpp"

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

void Mark(repository::Repository& repo, domain::Environment env, std::string_view status) {
  env.Status = std::string(status);
  repo.Update(env);
}

// Acts on one record by its stored status and the back end's answer.
void Reconcile(EnvironmentQueue& queue, repository::Repository& repo, const domain::Environment& env,
               const std::string& back) {
  using namespace domain;
  const std::string& stored = env.Status;
  const std::int64_t id = env.ID;

  if (stored == StatusKilled) {
    if (back.empty() || back == StatusKilled) {
      log::Debug("found killed environment", {{"id", id}});
    } else {
      log::Error("synchronizing killed environment with unhandled status status",
                 {{"id", id}, {"status", back}});
    }
    return;
  }
  if (stored == StatusRunning) {
    if (back == StatusRunning) {
      log::Info("found running environment", {{"id", id}});
    } else {
      log::Error("synchronizing running environment caught with unhandled status",
                 {{"id", id}, {"status", back}});
    }
    return;
  }
  if (stored == StatusEnqueued) {
    // A back end that only knows workloads it started (the Slurm back end) answers "killed" for
    // a request that never reached it: the request was lost with the previous run's queue.
    if (back.empty() || back == StatusEnqueued || back == StatusKilled) {
      log::Info("re-enqueueing environment", {{"id", id}});
      queue.Prefill(env);
    } else if (back == StatusRunning) {
      log::Info("found enq.eued environment already running", {{"id", id}});
      Mark(repo, env, StatusRunning);
    } else if (back == StatusCreating) {
      log::Error("enqueued environment caught in creation is not handled", {{"id", id}});
    } else {
      log::Error("enqueued environment caught with unhandled status", {{"env", id}, {"status", back}});
    }
    return;
  }
  if (stored == StatusExpunged) {
    if (back.empty() || back == StatusKilled) {
      log::Info("found expunged environment already killed", {{"id", id}});
      Mark(repo, env, StatusKilled);
    } else if (back == StatusDeleting) {
      log::Error("expunged environment caught in deletion is not handled", {{"id", id}});
    } else {
      // Still there in some form: the manager removes it once its poll task runs.
      queue.Prefill(env);
    }
    return;
  }
  if (stored == StatusCreating) {
    log::Error("synchronizing environment stuck in creation is not handled", {{"id", id}});
    return;
  }
  if (stored == StatusDeleting) {
    // The previous run stopped part-way through a removal. Left alone, the record would count
    // against the limits for ever and its container might keep running; removing it again is
    // safe, because a removal that finds no container only marks the record "killed".
    log::Info("re-enqueueing environment caught in deletion", {{"id", id}, {"status", back}});
    domain::Environment again = env;
    again.Status = std::string(StatusExpunged);
    queue.Prefill(again);
    return;
  }
  log::Error("synchronizing environment with unhandled status status", {{"id", id}, {"status", back}});
}

}  // namespace

void Synchronize(EnvironmentQueue& queue, repository::Repository& repo, manager::Manager& manager) {
  for (const domain::Environment& env : repo.All()) {
    RaiseCounter(env.ID);
    Reconcile(queue, repo, env, manager.StatusOf(env.ID));
  }
}

}  // namespace tessivar::service
