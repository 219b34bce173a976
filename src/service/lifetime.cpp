/*
 * Works out when an environment stops and carries out the idle stops. The activity board, holding
 * last use in whole seconds, is the shared state: extensions and the sweep stamp it, and the idle
 * stop time is computed from it. The warning and the extension both go through ExtendedExpiry, so
 * what the page offers and what a press grants follow one rule. A detached thread repeats the
 * sweep, which hands idle environments to the normal deletion.
 */
#include "service/lifetime.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "service/errors.hpp"
#include "support/log.hpp"

namespace tessivar::service {
namespace {

// Starts from Now() because just the seconds and nanos are replaced; anything else a Timestamp
// carries comes from the clock.
Timestamp AtSeconds(std::int64_t seconds) {
  Timestamp t = Timestamp::Now();
  t.seconds = seconds;
  t.nanos = 0;
  return t;
}

Timestamp Earlier(const Timestamp& a, const Timestamp& b) { return Before(b, a) ? b : a; }

bool Extendable(const domain::Environment& env) {
  return env.Status.Live();
}

std::string Seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

// The function-local static gives one object for the life of the process, which comparison by
// identity depends on.
const Error& NotExtendable() {
  static const Error e("the environment is not running");
  return e;
}

const Error& LongestLifetime() {
  static const Error e("the environment has reached its longest lifetime");
  return e;
}

std::optional<Timestamp> Lifetimes::IdleStopAt(const domain::Environment& env) const {
  if (settings_.idle_stop.count() <= 0) return std::nullopt;
  const auto last = activity_.Last(env.ID);
  if (!last) return std::nullopt;
  return AtSeconds(*last).Add(settings_.idle_stop);
}

// With a one-hour expiry and a four-hour longest lifetime, an environment first due at 13:00 has
// its limit at 16:00. Asked at 14:30 it gets 15:30; asked at 15:30 it gets 16:00, not 16:30. Once
// its expiry is 16:00, nothing is left to grant.
std::optional<Timestamp> Lifetimes::ExtendedExpiry(const domain::Environment& env, const Timestamp& now) const {
  if (settings_.max_lifetime.count() <= 0) return std::nullopt;
  // The creation time is not stored: the first expiry less the lifetime environments get.
  const Timestamp longest = env.FirstExpiry().Add(settings_.max_lifetime - settings_.expiry);
  const Timestamp wanted = Earlier(now.Add(settings_.expiry), longest);
  if (!Before(env.Expiry, wanted)) return std::nullopt;
  return wanted;
}

std::optional<StopWarning> Lifetimes::WarningFor(const domain::Environment& env, const Timestamp& now) const {
  if (settings_.warn_before.count() <= 0 || env.Status != domain::Status::Running) return std::nullopt;
  StopWarning warning{domain::ReasonExpired, env.Expiry, false};
  // On a tie the expiry stays the reason, since the idle stop must be strictly earlier to replace
  // it.
  if (auto idle = IdleStopAt(env); idle && Before(*idle, env.Expiry)) warning = {domain::ReasonIdle, *idle, false};
  // The bound is inclusive: with a ten-minute warning and a stop at 13:00, the warning appears
  // from 12:50 on, and a stop already past still warns.
  if (Before(now.Add(settings_.warn_before), warning.at)) return std::nullopt;
  // Use pushes an idle stop back; only an extension pushes the expiry back.
  warning.can_extend = warning.reason == domain::ReasonIdle || ExtendedExpiry(env, now).has_value();
  return warning;
}

Result<domain::Environment> Lifetimes::Extend(std::int64_t id, repository::Repository& repo, const Clock& now) {
  auto found = repo.Get(id);
  if (found.err) return {{}, EnvironmentNotFound()};
  domain::Environment env = std::move(found.value);
  if (!Extendable(env)) return {{}, NotExtendable()};
  const Timestamp at = now();
  const bool idle_stop = settings_.idle_stop.count() > 0;
  // Touched before the expiry is worked out, so the press counts as use even when the longest
  // lifetime refuses the extension.
  if (idle_stop) activity_.Touch(id, at.seconds);
  const auto expiry = ExtendedExpiry(env, at);
  if (!expiry) {
    // Extensions are on but reached their end: say so, though the press still counted as use.
    if (idle_stop && settings_.max_lifetime.count() <= 0) return {env, {}};
    return {{}, LongestLifetime()};
  }
  domain::Environment moved = env;
  moved.Expiry = *expiry;
  repo.Extend(moved);
  // The store reports a failed write separately from Extend, so it has to be asked after the
  // change and before success is logged.
  if (Error failure = repo.SaveFailureOf(id)) {
    repo.Extend(env);  // the file still holds the old expiry: so does memory again
    log::Error("could not save the extension, environment left as it was",
               {{"id", id}, {"user", env.User}, {"err", failure.text()}});
    return {{}, Error::Wrap(ChangeNotSaved().text() + ": " + failure.text(), ChangeNotSaved())};
  }
  log::Info("extended environment", {{"id", id}, {"user", env.User}, {"expiry", FormatRFC3339(*expiry)}});
  // Read back so the caller sees the record as the store now holds it; if the environment has
  // vanished meanwhile, the local copy stands in.
  auto stored = repo.Get(id);
  return {stored.err ? moved : stored.value, {}};
}

void Lifetimes::StopIdleEnvironments(EnvironmentQueue& queue, repository::Repository& repo, const Clock& now) {
  if (settings_.idle_stop.count() <= 0) return;
  // One time serves the whole sweep, although probing may take a while. Use stamped during the
  // sweep can therefore be later than this, which makes the idle time negative and keeps the
  // environment.
  const Timestamp at = now();
  for (const domain::Environment& env : repo.AllActive()) {
    if (env.Status != domain::Status::Running) continue;
    ActivityBoard::Clock& clock = activity_.Slot(env.ID);
    // First seen running: its idle time starts now.
    if (clock.load(std::memory_order_relaxed) == 0) Stamp(clock, at.seconds);
    if (probe_ != nullptr) {
      if (const auto usage = probe_->Ask(env)) {
        if (usage->busy) {
          Stamp(clock, at.seconds);
        } else if (usage->last_activity) {
          // Capped at the sweep's time, so a server whose clock runs ahead cannot postpone its own
          // stop: with the sweep at 1000, a reported 1500 is passed on as 1000.
          Stamp(clock, std::min(usage->last_activity->seconds, at.seconds));
        }
      }
    }
    // Loaded again because the stamps above, or the relay meanwhile, may have changed it.
    const std::int64_t last = clock.load(std::memory_order_relaxed);
    const auto idle = std::chrono::seconds(at.seconds - last);
    if (idle < settings_.idle_stop) continue;
    log::Info("stopping idle environment",
              {{"id", env.ID}, {"user", env.User}, {"idle", Seconds(idle)}, {"reason", domain::ReasonIdle}});
    // A deletion that something else asked for meanwhile wins: the environment is on its way out.
    if (Error err = DeleteEnvironment(env.ID, queue, repo, domain::ReasonIdle); err && err != EnvironmentExpunged()) {
      log::Error("could not stop an idle environment", {{"id", env.ID}, {"err", err.text()}});
    }
  }
}

// An idle bound of 60 s gives a sweep every 15 s; 2 s would give half a second and is raised to 1
// s; an hour is cut to 20 s.
std::chrono::nanoseconds LifetimeInterval(const LifetimeSettings& settings) {
  const std::chrono::nanoseconds quarter = settings.idle_stop / 4;
  return std::clamp<std::chrono::nanoseconds>(quarter, std::chrono::seconds(1), std::chrono::seconds(20));
}

void StartLifetimeTask(Lifetimes& lifetimes, EnvironmentQueue& queue, repository::Repository& repo) {
  if (lifetimes.Settings().idle_stop.count() <= 0) return;
  const auto interval = LifetimeInterval(lifetimes.Settings());
  std::thread([&lifetimes, &queue, &repo, interval] {
    log::Debug("configured idle stop", {{"interval", Seconds(interval)},
                                        {"idle", Seconds(lifetimes.Settings().idle_stop)}});
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      std::this_thread::sleep_until(next);
      lifetimes.StopIdleEnvironments(queue, repo);
      // A sweep that overruns is followed at once by one more, not by a burst making up the missed
      // ones: due at 0 with a 15 s interval and finished at 40, the next is due at 40.
      next = std::max(next + interval, std::chrono::steady_clock::now());
    }
  }).detach();
}

}  // namespace tessivar::service
