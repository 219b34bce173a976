/*
 * Follows each launch from queue to running or failed, and turns that into a view for one
 * environment and metrics for all. Report and MarkServing both go through enter, which moves an
 * entry's phase forward and updates the counters. Of prefers such an entry and falls back to the
 * stored status when there is none, while AppendMetrics prints the counters. The entries and
 * counters are shared under mu_, and dropping or pruning an entry leaves the counters as they are.
 */
#include "service/launch_progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "support/log.hpp"

namespace tessivar::service {
namespace {

using manager::Cause;
using manager::Phase;

bool Final(Phase phase) { return phase == Phase::Running || phase == Phase::Failed; }

// The default words for a phase a back end reported without any of its own.
std::string DefaultDetail(Phase phase) {
  switch (phase) {
    case Phase::Queued: return "Waiting in the portal's queue.";
    case Phase::Submitted: return "Handed to the back end.";
    case Phase::Waiting: return "Waiting for resources.";
    case Phase::Starting: return "The environment has started; waiting for its server to answer.";
    case Phase::Running: return "Its server answers.";
    case Phase::Failed: return "The launch failed.";
  }
  return {};
}

std::string FormatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  std::string out(text);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

// Negative when `to` lies before `from`, which is why the callers here clamp the result at zero.
double SecondsBetween(const Timestamp& from, const Timestamp& to) {
  return static_cast<double>(to.seconds - from.seconds) + static_cast<double>(to.nanos - from.nanos) / 1e9;
}

LaunchProgress::LaunchProgress(std::chrono::nanoseconds env_expiry, Clock now)
    : env_expiry_(env_expiry), now_(std::move(now)) {}

Timestamp LaunchProgress::launchedAt(const domain::Environment& env) const {
  // The record keeps no launch time, but its expiry was set to the launch time plus the lifetime.
  const Timestamp now = now_();
  // Without an expiry there is nothing to count back from, so the launch is taken to start now.
  // The same goes for a result in the future: with a lifetime of 8 hours, an expiry at 18:00 means
  // a launch at 10:00, but if it is only 09:00, now is used.
  if (env.Expiry.seconds == Timestamp::kZeroSeconds) return now;
  const Timestamp launched = env.Expiry.Add(-env_expiry_);
  return Before(now, launched) ? now : launched;
}

void LaunchProgress::Report(const domain::Environment& env, manager::Progress progress) {
  std::lock_guard guard(mu_);
  auto [it, fresh] = entries_.try_emplace(env.ID);
  Entry& entry = it->second;
  // A new entry starts as queued with its `since` already set, because enter touches `since` only
  // on a change of phase, and a first report of "queued" is no change.
  if (fresh) {
    entry.env = env;
    entry.launched = launchedAt(env);
    entry.since = now_();
    entry.last.phase = Phase::Queued;
  } else if (Final(entry.last.phase)) {
    // A launch that failed stays failed, one that serves stays running: what its workload does
    // later is no longer the launch's story.
    return;
  }
  enter(entry, std::move(progress));
  // Only an insertion can grow the map, so only a fresh entry prunes it. Unsettled launches are
  // skipped, so the map may stay above kKept. The loop may even erase the entry just filled in, so
  // `entry` must not be used after it.
  if (fresh && entries_.size() > kKept) {
    // Lowest IDs first: the oldest launches, long settled.
    for (auto old = entries_.begin(); old != entries_.end() && entries_.size() > kKept;) {
      old = Final(old->second.last.phase) ? entries_.erase(old) : std::next(old);
    }
  }
}

void LaunchProgress::Drop(std::int64_t id) {
  std::lock_guard guard(mu_);
  entries_.erase(id);
}

// An ID without an entry is ignored rather than given one, and a failed launch is not revived.
void LaunchProgress::MarkServing(std::int64_t id) {
  std::lock_guard guard(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || Final(it->second.last.phase)) return;
  enter(it->second, manager::Progress{Phase::Running, {}, Cause::None, std::nullopt});
}

// Both callers hold mu_ and have turned away entries already running or failed, so an entry adds
// at most once to failures_ or to the histogram.
void LaunchProgress::enter(Entry& entry, manager::Progress progress) {
  const Timestamp now = now_();
  // A launch never steps back: a swarm task that leaves "pending" for a node and its preparation
  // reports "submitted" words after "waiting". The words are news; the phase reached, its since
  // and its count stay.
  if (progress.phase != Phase::Failed && progress.phase < entry.last.phase) progress.phase = entry.last.phase;
  // Compared after the clamp above: "submitted" reported during "waiting" has become "waiting" by
  // now, so neither `since` nor the count moves. Only the phase entered is counted; phases a
  // launch jumps over are not.
  const bool changed = progress.phase != entry.last.phase;
  if (changed) {
    entry.since = now;
    ++reached_[static_cast<std::size_t>(progress.phase)];
  }
  if (changed && progress.phase == Phase::Failed) {
    ++failures_[static_cast<std::size_t>(progress.cause)];
    log::Warn("launch failed", {{"id", entry.env.ID},
                                {"cause", manager::CauseName(progress.cause)},
                                {"detail", progress.detail}});
  }
  if (changed && progress.phase == Phase::Running) {
    const double seconds = std::max(0.0, SecondsBetween(entry.launched, now));
    // Finds the first bound not below `seconds`; a time equal to a bound belongs to that bound's
    // bucket. Were the bounds 10 and 30, 12 s would go to slot 1 and 40 s to slot 2, the overflow
    // slot, so buckets_ needs one slot more than kBuckets.
    std::size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > static_cast<double>(kBuckets[bucket])) ++bucket;
    ++buckets_[bucket];
    seconds_sum_ += seconds;
    ++serving_count_;
    log::Info("environment serving", {{"id", entry.env.ID}, {"seconds", FormatSeconds(seconds)}});
  }
  // Moved last, since the branches above still read `progress`.
  entry.last = std::move(progress);
}

// Returns copies, so the caller can probe them without holding mu_ and may call MarkServing, which
// takes that lock itself.
std::vector<domain::Environment> LaunchProgress::Starting() const {
  std::vector<domain::Environment> out;
  std::lock_guard guard(mu_);
  for (const auto& [id, entry] : entries_) {
    if (entry.last.phase == Phase::Starting) out.push_back(entry.env);
  }
  return out;
}

ProgressView LaunchProgress::Of(const domain::Environment& env, const repository::Repository& repo) const {
  ProgressView view;
  // The entry is copied under the lock, and mu_ is released before the repository is asked for its
  // records.
  std::optional<Entry> entry;
  std::vector<std::int64_t> taken;  // launches a back end has reported on
  {
    std::lock_guard guard(mu_);
    if (auto it = entries_.find(env.ID); it != entries_.end()) entry = it->second;
    // Needed only for the queue position below. The binary search there wants `taken` sorted,
    // which rests on entries_ iterating in ascending ID order.
    if (env.Status == domain::Status::Enqueued && !entry) {
      for (const auto& [id, e] : entries_) {
        if (id < env.ID) taken.push_back(id);
      }
    }
  }
  const Timestamp now = now_();

  // A failed launch that is on its way out still shows its failure and cause, not just that it is
  // being removed.
  if (env.Status.Leaving() && !(entry && entry->last.phase == Phase::Failed)) {
    const bool gone = env.Status == domain::Status::Killed;
    view.phase = gone ? "removed" : "removing";
    view.detail = gone ? "The environment has been removed." : "The environment is being removed.";
    view.since = entry ? entry->since : now;
    return view;
  }

  if (entry) {
    const manager::Progress& p = entry->last;
    view.phase = std::string(manager::PhaseName(p.phase));
    view.detail = p.detail.empty() ? DefaultDetail(p.phase) : p.detail;
    if (p.phase == Phase::Failed) view.cause = std::string(manager::CauseName(p.cause));
    view.since = entry->since;
    view.expected_start = p.expected_start;
    if (p.phase == Phase::Starting) {
      // Cut to whole seconds, so 12.9 s reads as 12; a clock set back reads as 0.
      const auto waited = static_cast<std::int64_t>(std::max(0.0, SecondsBetween(entry->since, now)));
      view.detail += " (" + std::to_string(waited) + " s so far)";
    }
    return view;
  }

  // No report since this process started: the stored status tells the phase.
  view.since = launchedAt(env);
  if (env.Status == domain::Status::Enqueued) {
    // Counts the enqueued records with a lower ID, except those a back end has already reported
    // on, whose stored status may lag behind. With 4, 6 and 7 enqueued and 4 reported on, 7 has
    // one ahead and gets position 2.
    std::int64_t ahead = 0;
    for (const domain::Environment& other : repo.AllActive()) {
      if (other.Status != domain::Status::Enqueued || other.ID >= env.ID) continue;
      if (std::binary_search(taken.begin(), taken.end(), other.ID)) continue;
      ++ahead;
    }
    view.phase = "queued";
    view.position = ahead + 1;
    view.detail = ahead == 0 ? "Waiting in the portal's queue: next in line."
                             : "Waiting in the portal's queue: place " + std::to_string(ahead + 1) + ".";
  } else if (env.Status == domain::Status::Creating) {
    view.phase = "submitted";
    view.detail = DefaultDetail(Phase::Submitted);
  } else {
    view.phase = "running";
    view.detail = DefaultDetail(Phase::Running);
  }
  return view;
}

void LaunchProgress::AppendMetrics(Metrics& metrics) const {
  std::lock_guard guard(mu_);
  // Starts after "queued" because entries begin in that phase, so enter never counts a move into
  // it.
  for (std::size_t phase = static_cast<std::size_t>(Phase::Submitted); phase < reached_.size(); ++phase) {
    Metric m{"tessivar_launches_reached_total", std::to_string(reached_[phase]),
             "launches that reached each phase since the portal started", "counter",
             Labels{{"phase", std::string(manager::kPhaseNames[phase])}}};
    metrics.push_back(std::move(m));
  }
  for (std::size_t cause = 1; cause < failures_.size(); ++cause) {
    metrics.push_back(Metric{"tessivar_launch_failures_total", std::to_string(failures_[cause]),
                             "failed launches by cause since the portal started", "counter",
                             Labels{{"cause", std::string(manager::kCauseNames[cause])}}});
  }
  const std::string help = "seconds from a launch request to its environment's server answering";
  // Histogram buckets are printed as running totals: slots holding 2, 3 and 1 come out as 2, 5 and
  // 6. The last, "+Inf", equals serving_count_, since enter raises both together and mu_ is held
  // throughout.
  std::int64_t cumulative = 0;
  for (std::size_t b = 0; b < buckets_.size(); ++b) {
    cumulative += buckets_[b];
    const std::string le = b < kBuckets.size() ? std::to_string(kBuckets[b]) : "+Inf";
    Metric m{"tessivar_launch_to_running_seconds_bucket", std::to_string(cumulative), help, "histogram",
             Labels{{"le", le}}};
    m.Family = "tessivar_launch_to_running_seconds";
    metrics.push_back(std::move(m));
  }
  Metric sum{"tessivar_launch_to_running_seconds_sum", FormatSeconds(seconds_sum_), help, "histogram",
             std::nullopt};
  sum.Family = "tessivar_launch_to_running_seconds";
  metrics.push_back(std::move(sum));
  Metric count{"tessivar_launch_to_running_seconds_count", std::to_string(serving_count_), help, "histogram",
               std::nullopt};
  count.Family = "tessivar_launch_to_running_seconds";
  metrics.push_back(std::move(count));
}

}  // namespace tessivar::service
