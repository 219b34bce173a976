#pragma once

#include "manager/manager.hpp"
#include "repository/repository.hpp"
#include "service/requests.hpp"

namespace tessivar::service {

// Reconciles the store with the back end once, at start, before the manager's poll task, the
// expiry task and the listener start. For every stored record ("killed" ones included), in store
// order: raises uid::Counter to the record's ID when it is lower, asks the manager's StatusOf, and
// by the pair (stored status, back end's answer) re-queues pending creations and removals, marks
// outcomes the back end reached while the portal was down ("enqueued" found running -> "running",
// "expunged" found gone -> "killed"), and logs every other combination at error, leaving it alone.
//
// Records are re-queued with the queue's Prefill, which may exceed the room: nothing consumes the
// queue yet, so waiting would never end when more records must go back than the room holds (after
// a restart with a lower capacity). They reach the back end in store order, ahead of any request
// made later, and later Enqueue calls wait until the queue is below its room again.
void Synchronize(EnvironmentQueue& queue, repository::Repository& repo, manager::Manager& manager);

}  // namespace tessivar::service
