#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "domain/environment.hpp"
#include "queue/queue.hpp"
#include "repository/repository.hpp"
#include "service/clock.hpp"
#include "support/error.hpp"

namespace tessivar::service {

using EnvironmentQueue = queue::Queue<domain::Environment>;

// Accepts a creation request: checks the flavor and the allocation against the catalogues, the
// server-wide capacity and the user's limit against the store, draws the next ID, stores the new
// record as "enqueued" with its expiry (now + `expiry`) and queues a copy.
//
// Errors: "invalid flavor <flavor>" (unknown flavor or allocation), domain::MaxCapacityReached,
// domain::MaxPerUserLimitReached, "cast to int would overflow for n=9223372036854775807" (IDs
// exhausted). A refused request changes nothing, not even the ID counter.
//
// Nothing is acknowledged that is not on disk: while the store cannot save (SaveFailure), the
// request is refused with StateUnwritable; when the new record's own write fails, the record is
// marked "killed" at once (it was never started, and keeps its ID as history), nothing is queued,
// and the answer is ChangeNotSaved wrapped around the store's reason.
//
// Concurrent requests are serialised from the limit checks to the store's Create, so requests
// arriving together never exceed either limit. The Enqueue runs after that lock is released: it
// may wait while the queue is full, and with it this call, but never other requests' refusals.
Error CreateEnvironment(std::string_view user, std::string_view flavor, std::string_view allocation,
                        EnvironmentQueue& queue, repository::Repository& repo,
                        std::int64_t capacity, std::int64_t per_user_limit,
                        std::chrono::nanoseconds expiry, const Clock& now = SystemNow);

// Marks a stored environment "expunged" and queues a copy for removal. Does not check the owner:
// the caller has. Errors: EnvironmentNotFound (no such ID), EnvironmentExpunged (already
// "expunged", "deleting" or "killed"), ChangeNotSaved (the write failed: the status is put back
// and nothing is queued). May wait while the queue is full.
Error DeleteEnvironment(std::int64_t id, EnvironmentQueue& queue, repository::Repository& repo);

}  // namespace tessivar::service
