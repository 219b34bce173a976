#pragma once

#include <functional>
#include <string_view>

#include "domain/environment.hpp"
#include "manager/manager.hpp"
#include "queue/queue.hpp"
#include "repository/repository.hpp"

namespace tessivar::manager {

// What every back end does with the records its queue brings: the queue carries only "enqueued"
// records (to create) and "expunged" ones (to remove); anything else is logged at error with the
// back end's own words.
struct Unhandled {
  std::string_view message;
  bool with_id = true;  // the line names the record's ID before its status
};

// Runs the work one dequeued record asks for: `manager.Create` for "enqueued", `manager.Remove`
// for "expunged", the error line for any other status.
void Dispatch(Manager& manager, domain::Environment env, repository::Repository& repo, const Unhandled& unhandled);

// The poll loop: takes records off the queue for ever, in order, and hands each to `step` (which
// dispatches it at once, or on a thread of the back end's own).
[[noreturn]] void PollQueue(queue::Queue<domain::Environment>& queue,
                            const std::function<void(domain::Environment)>& step);

// True when the store already shows the environment on its way out ("expunged", "deleting" or
// "killed"): a deletion or the expiry sweep got there first. A launch then gives way: it writes no
// creation status over the deletion (which would move the record backwards, and a restart in
// between would lose the deletion) and leaves nothing running that the removal would not stop.
// Logged at info when so.
bool DeletedMeanwhile(const repository::Repository& repo, std::int64_t id);

// Writes a status the back end reached: `env` takes it and the store records it.
void Store(domain::Environment& env, domain::Status status, repository::Repository& repo);

}  // namespace tessivar::manager
