#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/environment.hpp"
#include "repository/repository.hpp"
#include "service/activity.hpp"
#include "service/clock.hpp"
#include "service/requests.hpp"
#include "support/error.hpp"

namespace tessivar::service {

// How long environments live beyond their fixed expiry. Every bound of 0 is off, which keeps the
// fixed lifetime as the only one.
struct LifetimeSettings {
  std::chrono::nanoseconds expiry = std::chrono::hours(1);  // what one extension grants, from now
  std::chrono::nanoseconds idle_stop{0};     // remove an environment nobody used for this long
  std::chrono::nanoseconds max_lifetime{0};  // extensions never reach past creation + this
  std::chrono::nanoseconds warn_before = std::chrono::minutes(10);  // the start page's warning
};

// What an environment's own server says about its use, for servers that can be asked.
struct Usage {
  std::optional<Timestamp> last_activity;  // its own record of the last use
  bool busy = false;                       // it computes right now (a busy kernel)
};

// Asks an environment's server about its use. Blocking (a network call): only the lifetime task
// calls it. Nothing for environments it cannot ask, or when the server does not answer.
class UsageProbe {
 public:
  virtual ~UsageProbe() = default;
  virtual std::optional<Usage> Ask(const domain::Environment& env) = 0;
};

// A coming stop the start page warns of.
struct StopWarning {
  std::string_view reason;  // domain::ReasonIdle or domain::ReasonExpired
  Timestamp at;             // when it happens
  bool can_extend = false;  // "keep running" would push it back
};

// Errors of Extend, compared by identity.
const Error& NotExtendable();     // "the environment is not running"
const Error& LongestLifetime();   // "the environment has reached its longest lifetime"

// The lifetimes of running environments: their use (the activity board the relay stamps), the
// idle stop, extensions of the expiry and the warnings before either stop. Shared by the relay,
// the start page and the lifetime task; built once at start-up.
class Lifetimes {
 public:
  explicit Lifetimes(LifetimeSettings settings, UsageProbe* probe = nullptr)
      : settings_(settings), probe_(probe) {}

  const LifetimeSettings& Settings() const { return settings_; }
  ActivityBoard& Activity() { return activity_; }

  // When an idle stop removes the environment if nobody uses it until then; nothing while the
  // idle stop is off or before the environment's use is first known.
  std::optional<Timestamp> IdleStopAt(const domain::Environment& env) const;
  // The expiry one extension asked for at `now` gives: now + expiry, never past the longest
  // lifetime; nothing when extensions are off or it would not move the expiry later.
  std::optional<Timestamp> ExtendedExpiry(const domain::Environment& env, const Timestamp& now) const;
  // The nearer of the two stops when it is at most warn_before away (or already due).
  std::optional<StopWarning> WarningFor(const domain::Environment& env, const Timestamp& now) const;

  // "Keep running": the user's sign of use. Counts as use for the idle stop, and moves the expiry
  // as ExtendedExpiry says, written to the store. Errors: EnvironmentNotFound, NotExtendable
  // (not "enqueued", "creating" or "running"), LongestLifetime (the expiry cannot move: extensions
  // are off and so is the idle stop, or they are on and reached the longest lifetime; the press
  // still counts as use), ChangeNotSaved (the store could not write it; the old expiry is kept).
  // Does not check the owner: the caller has. The record as stored afterwards.
  Result<domain::Environment> Extend(std::int64_t id, repository::Repository& repo, const Clock& now = SystemNow);

  // One idle sweep: asks the probe about each running environment (a busy server counts as use
  // now, its own last activity as use then), and removes, through the normal deletion with the
  // reason "idle", each one unused for idle_stop. An environment seen for the first time starts
  // its idle time then. Does nothing while the idle stop is off. May wait while the queue is full.
  void StopIdleEnvironments(EnvironmentQueue& queue, repository::Repository& repo, const Clock& now = SystemNow);

 private:
  LifetimeSettings settings_;
  UsageProbe* probe_;
  ActivityBoard activity_;
};

// How often the lifetime task sweeps: a quarter of the idle bound, between 1 and 20 seconds.
std::chrono::nanoseconds LifetimeInterval(const LifetimeSettings& settings);

// Starts the lifetime task on a background thread for the life of the process, when the idle stop
// is on; otherwise nothing runs. Everything given must outlive the process's serving phase.
void StartLifetimeTask(Lifetimes& lifetimes, EnvironmentQueue& queue, repository::Repository& repo);

}  // namespace tessivar::service
