#include "service/requests.hpp"

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "domain/catalogue.hpp"
#include "service/errors.hpp"
#include "service/removals.hpp"
#include "support/log.hpp"
#include "uid/counter.hpp"

namespace tessivar::service {
namespace {

// Serialises the decide-and-write part of creation and deletion requests: the limit checks, the
// ID draw and the store's Create for a creation; the status check and the store's Update for a
// deletion. Without it, requests arriving together could all pass the limit checks, and a double
// click on "delete" could queue two removals. Nothing that may wait on the queue runs under it.
std::mutex& RequestLock() {
  static std::mutex lock;
  return lock;
}

Error InvalidFlavor(std::string_view flavor) { return Error("invalid flavor " + std::string(flavor)); }

// The decide-and-write part of a creation request: checks, ID, the stored "enqueued" record.
// `env` gets the record to queue when the answer is no error.
Error admitCreation(std::string_view user, std::string_view flavor, std::string_view allocation,
                    repository::Repository& repo, std::int64_t capacity, std::int64_t per_user_limit,
                    std::chrono::nanoseconds expiry, const Clock& now, domain::Environment& env) {
  const auto found_flavor = domain::LookupFlavor(flavor);
  if (!found_flavor) return InvalidFlavor(flavor);
  const auto found_allocation = domain::LookupAllocation(allocation);
  // The allocation's refusal names the flavor too: callers show one message for both.
  if (!found_allocation) return InvalidFlavor(flavor);

  {
    std::lock_guard guard(RequestLock());
    if (Error failure = repo.SaveFailure()) {
      log::Warn("declined environment request, the state file cannot be written",
                {{"user", user}, {"err", failure.text()}});
      return StateUnwritable();
    }
    if (repo.CountActive() >= capacity) {
      log::Warn("maximum capacity reached", {{"limit", capacity}});
      return domain::MaxCapacityReached();
    }
    if (repo.CountUserActive(user) >= per_user_limit) {
      log::Info("maximum limit for user reached", {{"user", user}, {"limit", per_user_limit}});
      return domain::MaxPerUserLimitReached();
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (uid::Counter.load() == kMax) {
      return Error("cast to int would overflow for n=" + std::to_string(kMax));
    }
    env.ID = uid::Counter.fetch_add(1) + 1;
    env.User = std::string(user);
    env.Flavor = found_flavor->Name;
    env.Status = domain::Status::Enqueued;
    env.Expiry = now().Add(expiry);
    env.Allocation = found_allocation->Name;
    repo.Create(env);
    if (Error failure = repo.SaveFailureOf(env.ID)) {
      // Never started and never acknowledged: it leaves the limits at once, and whenever the
      // file can be written again it is recorded as what it is.
      env.Status = domain::Status::Killed;
      repo.Update(env);
      log::Error("could not save the new environment, it was not started",
                 {{"id", env.ID}, {"user", user}, {"err", failure.text()}});
      return Error::Wrap(ChangeNotSaved().text() + ": " + failure.text(), ChangeNotSaved());
    }
  }
  return {};
}

void logCreationQueued(const domain::Environment& env) {
  log::Info("received creation request for environment",
            {{"id", env.ID}, {"user", env.User}, {"flavor", env.Flavor}, {"allocation", env.Allocation}});
}

// The decide-and-write part of a deletion request: the status check and the stored "expunged".
// `env` gets the record to queue and `old_status` what it had before.
Error admitDeletion(std::int64_t id, repository::Repository& repo, domain::Environment& env,
                    domain::Status& old_status, std::string_view reason) {
  {
    std::lock_guard guard(RequestLock());
    auto [found, err] = repo.Get(id);
    if (err) {
      log::Error("environment to be killed not found", {{"id", id}});
      return EnvironmentNotFound();
    }
    if (found.Status.Leaving()) {
      log::Error("environment already marked for deletion or killed", {{"id", id}});
      return EnvironmentExpunged();
    }
    const domain::Status found_status = found.Status;
    old_status = found_status;
    env = std::move(found);
    env.Status = domain::Status::Expunged;
    env.Reason = std::string(reason);
    repo.Update(env);
    if (Error failure = repo.SaveFailureOf(env.ID)) {
      // The file still holds the old status: put it back in memory too, so the environment keeps
      // running and the user may simply try again.
      domain::Environment old = env;
      old.Status = found_status;
      repo.Update(old);
      log::Error("could not save the deletion request, environment left as it was",
                 {{"id", env.ID}, {"user", env.User}, {"err", failure.text()}});
      return Error::Wrap(ChangeNotSaved().text() + ": " + failure.text(), ChangeNotSaved());
    }
    CountRemoval(reason);
  }
  return {};
}

void logDeletionQueued(const domain::Environment& env) {
  log::Info("received deletion request for environment",
            {{"id", env.ID}, {"user", env.User}, {"flavor", env.Flavor}, {"reason", env.Reason}});
}

// A creation withdrawn before it was queued was never started: it is stored as "killed", like one
// whose write failed, so it leaves the limits at once and keeps its ID as history.
void releaseCreation(std::int64_t id, repository::Repository& repo) {
  std::lock_guard guard(RequestLock());
  auto [env, err] = repo.Get(id);
  if (err || env.Status != domain::Status::Enqueued) return;
  env.Status = domain::Status::Killed;
  repo.Update(env);
  log::Info("creation request withdrawn before it was queued, the client went away; nothing was started",
            {{"id", id}, {"user", env.User}});
}

// A deletion withdrawn before it was queued: the environment gets its earlier status back and
// keeps running, as when the deletion could not be saved, unless something else changed it since.
void releaseDeletion(std::int64_t id, domain::Status old_status, repository::Repository& repo) {
  std::lock_guard guard(RequestLock());
  auto [env, err] = repo.Get(id);
  if (err || env.Status != domain::Status::Expunged) return;
  env.Status = old_status;
  repo.Update(env);
  log::Info("deletion request withdrawn before it was queued, the client went away; environment left as it was",
            {{"id", id}, {"user", env.User}, {"status", old_status.Text()}});
}

// Queues `env` without holding the thread; `release` undoes the stored change of a request whose
// waiting is withdrawn.
Withdraw queueWhenRoom(const domain::Environment& env, EnvironmentQueue& queue, Done done,
                       void (*log_queued)(const domain::Environment&), std::function<void()> release) {
  auto answer = std::make_shared<Done>(std::move(done));
  const domain::Environment logged = env;
  const auto waiter = queue.EnqueueOrWait(env, [answer, logged, log_queued] {
    log_queued(logged);
    (*answer)(Error{});
  });
  if (waiter == 0) return {};
  return [&queue, waiter, release = std::move(release)] {
    if (!queue.Withdraw(waiter)) return false;
    release();
    return true;
  };
}

}  // namespace

Error CreateEnvironment(std::string_view user, std::string_view flavor, std::string_view allocation,
                        EnvironmentQueue& queue, repository::Repository& repo,
                        std::int64_t capacity, std::int64_t per_user_limit,
                        std::chrono::nanoseconds expiry, const Clock& now) {
  domain::Environment env;
  if (Error err = admitCreation(user, flavor, allocation, repo, capacity, per_user_limit, expiry, now, env)) {
    return err;
  }
  queue.Enqueue(env);
  logCreationQueued(env);
  return {};
}

Withdraw CreateEnvironmentWhenRoom(std::string_view user, std::string_view flavor,
                                   std::string_view allocation, EnvironmentQueue& queue,
                                   repository::Repository& repo, std::int64_t capacity,
                                   std::int64_t per_user_limit, std::chrono::nanoseconds expiry,
                                   Done done, const Clock& now) {
  domain::Environment env;
  if (Error err = admitCreation(user, flavor, allocation, repo, capacity, per_user_limit, expiry, now, env)) {
    done(std::move(err));
    return {};
  }
  const std::int64_t id = env.ID;
  return queueWhenRoom(env, queue, std::move(done), logCreationQueued,
                       [id, &repo] { releaseCreation(id, repo); });
}

Error DeleteEnvironment(std::int64_t id, EnvironmentQueue& queue, repository::Repository& repo,
                        std::string_view reason) {
  domain::Environment env;
  domain::Status old_status;
  if (Error err = admitDeletion(id, repo, env, old_status, reason)) return err;
  queue.Enqueue(env);
  logDeletionQueued(env);
  return {};
}

Withdraw DeleteEnvironmentWhenRoom(std::int64_t id, EnvironmentQueue& queue,
                                   repository::Repository& repo, Done done, std::string_view reason) {
  domain::Environment env;
  domain::Status old_status;
  if (Error err = admitDeletion(id, repo, env, old_status, reason)) {
    done(std::move(err));
    return {};
  }
  return queueWhenRoom(env, queue, std::move(done), logDeletionQueued,
                       [id, old_status, &repo] { releaseDeletion(id, old_status, repo); });
}

}  // namespace tessivar::service
