#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/rfc3339.hpp"

namespace tessivar::manager::slurm {

// Why a pending job waits and when the scheduler expects to start it, from one line of
// `squeue -h --states=PENDING --format=%A|%S|%r|%k`: number, expected start, reason, comment.
struct PendingJob {
  std::int64_t id = 0;                 // the environment its comment names
  std::string reason;                  // Slurm's own word: "Priority", "Resources", "JobHeldUser"
  std::optional<Timestamp> expected;   // absent when the scheduler shows "N/A" or nothing it knows
};
// Pending jobs whose comment names an environment, keyed by job number. Anyone can give a job any
// comment, so a launch looks its job up by the number the main listing matched to its account,
// never by the comment alone. Lines that are malformed or not ours (a comment with a "|" gives
// more fields) are passed over.
using PendingIndex = std::unordered_map<std::string, PendingJob>;
PendingIndex IndexPending(std::string_view listing);

// The pending line of job `number` when it names environment `id`, else nothing.
std::optional<PendingJob> FindPending(std::string_view listing, std::string_view number, std::int64_t id);

// The pending reason in plain words for the start page: a table of the common reasons, else the
// scheduler's own word.
std::string PendingWords(std::string_view reason);

// Slurm's start time "2024-03-05T06:22:26" (the controller's local time, no zone) as a time in this
// host's zone; nothing for "N/A", "Unknown" or anything malformed.
std::optional<Timestamp> ParseSlurmTime(std::string_view text);

}  // namespace tessivar::manager::slurm
