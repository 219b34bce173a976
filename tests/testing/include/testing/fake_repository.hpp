/*
 * Stands in for the environment store in tests by keeping records in a vector behind one mutex.
 * Readers get copies made under the lock, and writers find their record by ID and change selected
 * fields only. The derived recorder notes each status under a lock of its own and then passes the
 * update on to the base class. Counters show a test how often its subject created or updated.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/environment.hpp"
#include "repository/repository.hpp"

namespace tessivar::fakes {

// An in-memory Repository with the store's semantics (creation order, status-only updates, copies
// out) and call counters, for unit tests of its callers. Linear scans: fine for a handful of records.
class FakeRepository : public repository::Repository {
 public:
  FakeRepository() = default;
  explicit FakeRepository(domain::Environments initial) : envs_(std::move(initial)) {}

  domain::Environments All() const override {
    std::lock_guard guard(mu_);
    return envs_;
  }
  domain::Environments AllActive() const override {
    std::lock_guard guard(mu_);
    domain::Environments out;
    for (const auto& e : envs_) {
      if (e.Active()) out.push_back(e);
    }
    return out;
  }
  void Create(const domain::Environment& env) override {
    std::lock_guard guard(mu_);
    envs_.push_back(env);
    ++creates_;
  }
  // An unknown ID is reported through the error half of the result, next to a default record.
  Result<domain::Environment> Get(std::int64_t id) const override {
    std::lock_guard guard(mu_);
    for (const auto& e : envs_) {
      if (e.ID == id) return {e, {}};
    }
    return {{}, Error("environment with id " + std::to_string(id) + " not found")};
  }
  domain::Environments GetUser(std::string_view user) const override {
    std::lock_guard guard(mu_);
    domain::Environments out;
    for (const auto& e : envs_) {
      if (e.User == user && e.Active()) out.push_back(e);
    }
    return out;
  }
  Result<domain::Environment> GetUserEnvironment(std::string_view user,
                                                 std::int64_t id) const override {
    // Get locks mu_ itself and has released it on return; holding mu_ here as well would deadlock,
    // because std::mutex is not recursive. Inactive records are found too, unlike in GetUser.
    auto found = Get(id);
    if (found.err) return {{}, found.err};
    if (found.value.User != user) {
      return {{}, Error("environment " + std::to_string(id) + " does not belong to user " +
                        std::string(user))};
    }
    return found;
  }
  void Update(const domain::Environment& env) override {
    std::lock_guard guard(mu_);
    for (auto& e : envs_) {
      if (e.ID == env.ID) {
        // ReasonFor is given the stored record as it was, so this has to run before the status is
        // overwritten.
        e.Reason = domain::ReasonFor(env, e);
        e.Status = env.Status;
      }
    }
    // Counts calls, including those whose ID matches no record.
    ++updates_;
  }
  void Extend(const domain::Environment& env) override {
    std::lock_guard guard(mu_);
    for (auto& e : envs_) {
      if (e.ID != env.ID) continue;
      // A default Timestamp means the record was not extended yet. Going from 10:00 to 11:00 and
      // then to 12:00 leaves OriginalExpiry at 10:00, because only the first call sets it. The old
      // expiry must be saved before the next line replaces it.
      if (e.OriginalExpiry == Timestamp{}) e.OriginalExpiry = e.Expiry;
      e.Expiry = env.Expiry;
    }
  }
  std::int64_t CountActive() const override {
    std::lock_guard guard(mu_);
    return std::count_if(envs_.begin(), envs_.end(), [](const auto& e) { return e.Active(); });
  }
  std::int64_t CountUserActive(std::string_view user) const override {
    std::lock_guard guard(mu_);
    return std::count_if(envs_.begin(), envs_.end(),
                         [&](const auto& e) { return e.User == user && e.Active(); });
  }
  std::int64_t MaxID() const override {
    std::lock_guard guard(mu_);
    // The result for an empty store is 0.
    std::int64_t max = 0;
    for (const auto& e : envs_) max = std::max(max, e.ID);
    return max;
  }

  int creates() const { return creates_.load(); }
  int updates() const { return updates_.load(); }

 private:
  mutable std::mutex mu_;
  domain::Environments envs_;
  // Atomic, so that creates() and updates() can read the counters without taking mu_.
  std::atomic<int> creates_{0};
  std::atomic<int> updates_{0};
};

// A FakeRepository that also keeps every status written to each environment, in order, for tests
// of the managers' status sequences. Safe to read while a manager's threads write.
class RecordingRepository final : public FakeRepository {
 public:
  void Update(const domain::Environment& env) override {
    {
      // The block releases history_mu_ before the base class takes mu_, so the two locks are not
      // held together. A status is therefore in the history before the stored record shows it, and
      // is kept even for an ID the store does not hold.
      std::lock_guard guard(history_mu_);
      history_[env.ID].push_back(std::string(env.Status.Text()));
    }
    FakeRepository::Update(env);
  }
  std::vector<std::string> History(std::int64_t id) const {
    std::lock_guard guard(history_mu_);
    auto it = history_.find(id);
    return it == history_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  mutable std::mutex history_mu_;
  std::map<std::int64_t, std::vector<std::string>> history_;
};

}  // namespace tessivar::fakes
