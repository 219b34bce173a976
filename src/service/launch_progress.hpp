#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/environment.hpp"
#include "manager/progress.hpp"
#include "repository/repository.hpp"
#include "service/clock.hpp"
#include "service/metrics.hpp"

namespace tessivar::service {

// What the progress API shows for one environment.
struct ProgressView {
  std::string phase;   // "queued", "submitted", "waiting", "starting", "running", "failed", "removing", "removed"
  std::string detail;  // plain words for the user
  std::string cause;   // failed only: "image_missing", "scheduler_refused", ...
  Timestamp since;     // when the phase began
  std::optional<std::int64_t> position;      // queued only: 1 for the launch the back end takes next
  std::optional<Timestamp> expected_start;   // the scheduler's estimate, when it has one
};

// The launches' progress, in memory only: the state file keeps the statuses alone, so after a
// restart a launch's phase is read from its stored status until its back end reports again.
// Back ends report through ProgressSink; the readiness watch marks a launch serving; the web front
// reads. One mutex guards it all; nothing blocks under it.
//
// It also counts, for the metrics: launches by the phases they reached, failures by cause, and
// the time from the launch request to a serving environment.
class LaunchProgress final : public manager::ProgressSink {
 public:
  // `env_expiry` is the environments' lifetime: a record's launch time is its expiry less this.
  explicit LaunchProgress(std::chrono::nanoseconds env_expiry, Clock now = SystemNow);

  void Report(const domain::Environment& env, manager::Progress progress) override;
  // The environment's server answered: the launch has reached "running".
  void MarkServing(std::int64_t id);

  // Forgets a launch (its environment is being removed): its phase is read from the store again.
  void Drop(std::int64_t id);
  // How many launches the board remembers at most; beyond it the oldest finished ones are forgotten.
  static constexpr std::size_t kKept = 4096;

  // The launches whose workload runs while their server does not answer yet, oldest first.
  std::vector<domain::Environment> Starting() const;

  // The view of `env` (the stored record, its owner already checked). A queued launch's place is
  // counted among the stored launches that no back end has taken yet.
  ProgressView Of(const domain::Environment& env, const repository::Repository& repo) const;

  // The launch metrics, for appending after the others.
  void AppendMetrics(Metrics& metrics) const;

  // The upper bounds (seconds) of the launch-to-running histogram's buckets; +Inf follows.
  static constexpr std::array<std::int64_t, 9> kBuckets = {5, 10, 20, 30, 60, 120, 300, 600, 1800};

 private:
  struct Entry {
    domain::Environment env;
    manager::Progress last;
    Timestamp since;
    Timestamp launched;
  };

  Timestamp launchedAt(const domain::Environment& env) const;
  void enter(Entry& entry, manager::Progress progress);  // mu_ held

  std::chrono::nanoseconds env_expiry_;
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::int64_t, Entry> entries_;
  std::array<std::int64_t, manager::kPhaseNames.size()> reached_{};
  std::array<std::int64_t, manager::kCauseNames.size()> failures_{};
  std::array<std::int64_t, kBuckets.size() + 1> buckets_{};  // not cumulative; the last is +Inf
  double seconds_sum_ = 0;
  std::int64_t serving_count_ = 0;
};

// Seconds from `from` to `to`, fractional.
double SecondsBetween(const Timestamp& from, const Timestamp& to);

}  // namespace tessivar::service
