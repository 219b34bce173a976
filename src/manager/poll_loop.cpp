/*
 * The path from the queue to a back end, and the store steps taken along it. PollQueue feeds one
 * record at a time to a step, which reaches Dispatch, and the record's status alone picks Create
 * or Remove.
 */
#include "manager/poll_loop.hpp"

#include "support/log.hpp"

namespace tessivar::manager {

void Dispatch(Manager& manager, domain::Environment env, repository::Repository& repo, const Unhandled& unhandled) {
  switch (env.Status.value()) {
    case domain::Status::Enqueued:
      return manager.Create(std::move(env), repo);
    case domain::Status::Expunged:
      return manager.Remove(std::move(env), repo);
    default:
      if (unhandled.with_id) {
        log::Error(unhandled.message, {{"id", env.ID}, {"status", env.Status.Text()}});
      } else {
        log::Error(unhandled.message, {{"status", env.Status.Text()}});
      }
  }
}

void PollQueue(queue::Queue<domain::Environment>& queue, const std::function<void(domain::Environment)>& step) {
  // The next record is taken only after `step` returns, so a step that blocks holds up the records
  // behind it.
  for (;;) step(queue.Dequeue());
}

bool DeletedMeanwhile(const repository::Repository& repo, std::int64_t id) {
  auto stored = repo.Get(id);
  // A failed lookup counts as not deleted, so the launch goes on.
  if (stored.err || !stored.value.Status.Leaving()) return false;
  log::Info("environment deleted while being created, creation status not written",
            {{"id", id}, {"status", stored.value.Status.Text()}});
  return true;
}

void Store(domain::Environment& env, domain::Status status, repository::Repository& repo) {
  env.Status = status;
  repo.Update(env);
  log::Debug("updated environment", {{"id", env.ID}, {"status", status.Text()}});
}

}  // namespace tessivar::manager
