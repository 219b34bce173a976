#pragma once

#include <cstdint>
#include <string_view>

#include "domain/environment.hpp"
#include "support/error.hpp"

namespace tessivar::repository {

// The store of every environment ever accepted, in creation order. Records are never removed.
// Implementations guard themselves: every operation may be called from any thread at any time.
// Every result is a copy that the caller may keep. Reading operations may wait while a change
// (and its file rewrite) is in progress, so they are short but not wait-free.
class Repository {
 public:
  virtual ~Repository() = default;

  // All records, "killed" ones included.
  virtual domain::Environments All() const = 0;
  // Records whose status is not "killed".
  virtual domain::Environments AllActive() const = 0;
  // Appends the record unchanged (no check at all, not even for a duplicate ID). Reports nothing.
  virtual void Create(const domain::Environment& env) = 0;
  // The first record with that ID, or an empty record and "environment with id %d not found".
  virtual Result<domain::Environment> Get(std::int64_t id) const = 0;
  // The user's records that are not "killed" (exact name match).
  virtual domain::Environments GetUser(std::string_view user) const = 0;
  // Get, then the owner check: "environment %d does not belong to user %s" for someone else's.
  virtual Result<domain::Environment> GetUserEnvironment(std::string_view user,
                                                         std::int64_t id) const = 0;
  // Sets the status of every record with env.ID to env.Status, and its removal reason as
  // domain::ReasonFor says; nothing else changes. Reports nothing.
  virtual void Update(const domain::Environment& env) = 0;
  // Moves the expiry of every record with env.ID to env.Expiry, keeping the first one in
  // OriginalExpiry; nothing else changes. Reports nothing (SaveFailureOf tells whether it is saved).
  virtual void Extend(const domain::Environment& env) = 0;

  // Number of active records, overall and for one user, without copying anything. The
  // environment service counts against its limits with these on every creation request.
  virtual std::int64_t CountActive() const = 0;
  virtual std::int64_t CountUserActive(std::string_view user) const = 0;
  // The highest ID stored (0 for an empty store), "killed" records included.
  virtual std::int64_t MaxID() const = 0;

  // Create and Update report nothing, but a change that never reached the disk must not be
  // acknowledged to a user. These two questions tell a caller whether it did.
  // SaveFailure: the reason the last attempt to save failed, while changes are waiting to be
  // saved; empty once everything is saved. A store that keeps nothing on disk never fails.
  virtual Error SaveFailure() const { return {}; }
  // SaveFailureOf: the same, but only when a record with this ID has a change not yet saved.
  virtual Error SaveFailureOf(std::int64_t /*id*/) const { return {}; }
};

}  // namespace tessivar::repository
