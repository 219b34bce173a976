#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessivar::manager::slurm {

// The comment that ties a batch job to its environment: "tessivar.id=" and the ID in decimal.
inline constexpr std::string_view CommentPrefix = "tessivar.id=";
std::string CommentFor(std::int64_t id);

// One line of `squeue -h --format=%A,%T,%k`: job number, long state name, comment.
struct JobLine {
  std::string_view number;
  std::string_view state;
  std::string_view comment;
};

// A line of exactly three comma-separated fields, else nothing. A comment that holds commas
// (any user may set one) gives more fields and so is never taken for one of ours.
std::optional<JobLine> ParseLine(std::string_view line);

// The environment a comment names: exactly "tessivar.id=" followed by a positive decimal ID
// without sign or leading zeros (the form CommentFor writes), else nothing.
std::optional<std::int64_t> IDFromComment(std::string_view comment);

struct Job {
  std::string number;
  std::string state;
};
// Every environment's job in a whole listing, keyed by environment ID; the first line naming an
// ID counts. Lines that are empty, malformed or not ours are passed over.
using JobIndex = std::unordered_map<std::int64_t, Job>;
JobIndex IndexJobs(std::string_view listing);

// The environment status a job state stands for: PENDING and CONFIGURING "creating", RUNNING
// "running", SUSPENDED and COMPLETING "deleting", everything else (finished, failed, cancelled,
// timed out, states of later Slurm versions) "killed". Exact and case-sensitive.
std::string_view StatusForState(std::string_view state);

// The status of an environment according to a listing: "killed" when no job names it.
std::string_view StatusIn(const JobIndex& jobs, std::int64_t id);

}  // namespace tessivar::manager::slurm
