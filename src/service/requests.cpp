#include "service/requests.hpp"

#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "domain/catalogue.hpp"
#include "service/errors.hpp"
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

}  // namespace

Error CreateEnvironment(std::string_view user, std::string_view flavor, std::string_view allocation,
                        EnvironmentQueue& queue, repository::Repository& repo,
                        std::int64_t capacity, std::int64_t per_user_limit,
                        std::chrono::nanoseconds expiry, const Clock& now) {
  const auto found_flavor = domain::LookupFlavor(flavor);
  if (!found_flavor) return InvalidFlavor(flavor);
  const auto found_allocation = domain::LookupAllocation(allocation);
  // The allocation's refusal names the flavor too: callers show one message for both.
  if (!found_allocation) return InvalidFlavor(flavor);

  domain::Environment env;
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
    env.Status = std::string(domain::StatusEnqueued);
    env.Expiry = now().Add(expiry);
    env.Allocation = found_allocation->Name;
    repo.Create(env);
    if (Error failure = repo.SaveFailureOf(env.ID)) {
      // Never started and never acknowledged: it leaves the limits at once, and whenever the
      // file can be written again it is recorded as what it is.
      env.Status = std::string(domain::StatusKilled);
      repo.Update(env);
      log::Error("could not save the new environment, it was not started",
                 {{"id", env.ID}, {"user", user}, {"err", failure.text()}});
      return Error::Wrap(ChangeNotSaved().text() + ": " + failure.text(), ChangeNotSaved());
    }
  }
  queue.Enqueue(env);
  log::Info("received creation request for environment",
            {{"id", env.ID}, {"user", user}, {"flavor", flavor}, {"allocation", allocation}});
  return {};
}

Error DeleteEnvironment(std::int64_t id, EnvironmentQueue& queue, repository::Repository& repo) {
  domain::Environment env;
  {
    std::lock_guard guard(RequestLock());
    auto [found, err] = repo.Get(id);
    if (err) {
      log::Error("environment to be killed not found", {{"id", id}});
      return EnvironmentNotFound();
    }
    if (found.Status == domain::StatusKilled || found.Status == domain::StatusDeleting ||
        found.Status == domain::StatusExpunged) {
      log::Error("environment already marked for deletion or killed", {{"id", id}});
      return EnvironmentExpunged();
    }
    const std::string found_status = found.Status;
    env = std::move(found);
    env.Status = std::string(domain::StatusExpunged);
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
  }
  queue.Enqueue(env);
  log::Info("received deletion request for environment",
            {{"id", env.ID}, {"user", env.User}, {"flavor", env.Flavor}});
  return {};
}

}  // namespace tessivar::service
