/*
 * Builds the samples of the metrics page from the queue, the store, the back end's totals and the
 * process's own counters. GetMetrics gathers the figures first and then appends the samples in a
 * fixed order. The figures are read one after another, so a page is not a single consistent
 * snapshot. Float totals pass through TruncateTotal, because every value is shown as a whole
 * number.
 */
#include "service/metrics.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "process/build_stamps.hpp"
#include "process/flags.hpp"
#include "service/removals.hpp"

namespace tessivar::service {
namespace {

Metric Gauge(std::string name, std::int64_t value, std::string help) {
  return Metric{std::move(name), std::to_string(value), std::move(help), "gauge", std::nullopt};
}

}  // namespace

// For example 7.9 gives 7, -2.7 gives -2, and 1e19 gives the largest integer.
std::int64_t TruncateTotal(float value) {
  // Converting a float outside the integer's range is undefined, so the edges are handled first.
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63, exactly representable
  const double v = std::trunc(static_cast<double>(value));
  // The comparison includes 2^63 itself, as the largest integer is one less. The lower edge is
  // strict because -2^63 does fit.
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

Metrics GetMetrics(const EnvironmentQueue& queue, const repository::Repository& repo,
                   manager::Manager& manager, std::chrono::milliseconds deadline) {
  // This call may wait up to the deadline, so the queue length and the active count are taken
  // after it and are not stale by that wait.
  const domain::Resources totals = SharedTotals(manager, deadline);
  const auto queued = static_cast<std::int64_t>(queue.Len());
  const std::int64_t active = repo.CountActive();

  Metrics metrics;
  // Seven single samples and four removal reasons; a new sample should raise this to avoid a
  // reallocation.
  metrics.reserve(11);
  metrics.push_back(Gauge("tessivar_queue_length", queued,
                          "current number of environments waiting in queue"));
  // Has to be the last element when the label is set, since that goes through back().
  metrics.push_back(Gauge("tessivar_environments", active, "total number of active environments"));
  // Labelled "running" although it counts every active status: dashboards key on this label.
  metrics.back().Tags = Labels{{"status", "running"}};
  metrics.push_back(Gauge("tessivar_cpu_cores", TruncateTotal(totals.CPUs),
                          "total number of available cpu cores"));
  metrics.push_back(Gauge("tessivar_memory_gb", TruncateTotal(totals.Memory),
                          "total number of available memory in gigabytes"));
  metrics.push_back(Gauge("tessivar_gpus", TruncateTotal(totals.GPUs), "total number of available gpus"));
  // The value is the stored start time; the build stamps travel as labels, because a sample's
  // value is a decimal integer.
  metrics.push_back(Metric{"tessivar_build", std::to_string(process::TESSIVAR_UPTIME.load()),
                           "tessivar uptime and build information", "counter",
                           Labels{{"version", std::string(process::TESSIVAR_VERSION)},
                                {"revision", std::string(process::TESSIVAR_REV)},
                                {"built", std::string(process::TESSIVAR_BUILT)}}});
  // Last, so the six long-standing metrics keep their places.
  metrics.push_back(Gauge("tessivar_state_file_writable", repo.SaveFailure() ? 0 : 1,
                          "1 while the state file takes every change, 0 while it cannot be written"));
  // One sample per reason, so a dashboard sees every kind of removal, zeros included.
  for (std::string_view reason : {domain::ReasonUser, domain::ReasonExpired, domain::ReasonIdle, domain::ReasonBackEnd}) {
    // The four samples share one name and differ by label, so they must stay next to each other as
    // one family.
    metrics.push_back(Metric{"tessivar_removals_total", std::to_string(RemovalCount(reason)),
                             "environments removed since the portal started, by reason", "counter",
                             Labels{{"reason", std::string(reason)}}});
  }
  return metrics;
}

}  // namespace tessivar::service
