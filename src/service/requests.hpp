#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "domain/environment.hpp"
#include "queue/queue.hpp"
#include "repository/repository.hpp"
#include "service/clock.hpp"
#include "support/error.hpp"

namespace tessivar::service {

using EnvironmentQueue = queue::Queue<domain::Environment>;

// The outcome of a request that may wait for room in the queue: no error once it is queued.
using Done = std::function<void(Error)>;
// Takes a request that still waits for room out of line and undoes what it stored; true when it
// did. Empty when there was nothing left to withdraw (the request was refused or queued at once).
using Withdraw = std::function<bool()>;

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

// Marks a stored environment "expunged", with the reason for its removal (a domain::Reason* word),
// and queues a copy for removal. Does not check the owner: the caller has. Errors: EnvironmentNotFound (no such ID), EnvironmentExpunged (already
// "expunged", "deleting" or "killed"), ChangeNotSaved (the write failed: the status is put back
// and nothing is queued). May wait while the queue is full.
Error DeleteEnvironment(std::int64_t id, EnvironmentQueue& queue, repository::Repository& repo,
                        std::string_view reason = domain::ReasonUser);

// CreateEnvironment and DeleteEnvironment without a waiting thread, for the HTTP front: the same
// checks and the same stored change, then the copy joins the queue's line for room and `done`
// runs once it is in (on the thread whose Dequeue made room, so it must be short), or at once
// with the refusal or when there was room. A client that goes away meanwhile withdraws it:
// a creation's record, never started, is stored as "killed"; a deletion's environment gets its
// earlier status back (it keeps running, as when a deletion cannot be saved); `done` never runs.
Withdraw CreateEnvironmentWhenRoom(std::string_view user, std::string_view flavor,
                                   std::string_view allocation, EnvironmentQueue& queue,
                                   repository::Repository& repo, std::int64_t capacity,
                                   std::int64_t per_user_limit, std::chrono::nanoseconds expiry,
                                   Done done, const Clock& now = SystemNow);
Withdraw DeleteEnvironmentWhenRoom(std::int64_t id, EnvironmentQueue& queue,
                                   repository::Repository& repo, Done done,
                                   std::string_view reason = domain::ReasonUser);

}  // namespace tessivar::service
