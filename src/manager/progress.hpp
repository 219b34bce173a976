#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/environment.hpp"
#include "support/rfc3339.hpp"

namespace tessivar::manager {

// How far a launch has come, in the order a launch passes through them: waiting in the portal's
// own queue, handed to the back end, waiting there for resources (a scheduler's queue, a swarm
// with no room), its workload running while the server inside does not answer yet, answering.
// Or failed, with a cause.
enum class Phase : std::uint8_t { Queued, Submitted, Waiting, Starting, Running, Failed };
inline constexpr std::array<std::string_view, 6> kPhaseNames = {"queued",   "submitted", "waiting",
                                                               "starting", "running",   "failed"};
inline std::string_view PhaseName(Phase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

// Why a launch failed, for the metrics and for the start page's wording.
enum class Cause : std::uint8_t {
  None,
  ImageMissing,         // the image does not exist or cannot be pulled
  SchedulerRefused,     // the batch scheduler did not take the job (its own message as detail)
  TaskRejected,         // the swarm rejected the service's task (its error as detail)
  ExitedBeforeServing,  // the workload ended before its server answered (exit code, last lines)
  OutOfMemory,          // the workload was killed for using more memory than its allocation
  BackEnd,              // any other refusal of the platform (its message as detail)
};
inline constexpr std::array<std::string_view, 7> kCauseNames = {
    "",         "image_missing", "scheduler_refused", "task_rejected", "exited_before_serving",
    "out_of_memory", "back_end_error"};
inline std::string_view CauseName(Cause cause) { return kCauseNames[static_cast<std::size_t>(cause)]; }

// One report of a back end about one launch. `detail` is plain words for the user ("Waiting for
// resources (Resources)", the daemon's own error); `expected_start` is the scheduler's estimate.
struct Progress {
  Phase phase = Phase::Submitted;
  std::string detail;
  Cause cause = Cause::None;
  std::optional<Timestamp> expected_start;
};

// Where back ends report their launches' progress. Reports are cheap, in-memory and never block
// for long: a back end calls Report from its poll task and its own tasks, at any time.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void Report(const domain::Environment& env, Progress progress) = 0;
};

// A sink that keeps nothing: what a manager reports to until start-up gives it a real one.
class NoProgress final : public ProgressSink {
 public:
  void Report(const domain::Environment&, Progress) override {}
  static NoProgress& Instance() {
    static NoProgress none;
    return none;
  }
};

}  // namespace tessivar::manager
