#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/status.hpp"

namespace tessivar::manager::slurm {

// The comment that ties a batch job to its environment: "tessivar.id=" and the ID in decimal.
inline constexpr std::string_view CommentPrefix = "tessivar.id=";
std::string CommentFor(std::int64_t id);

// The listing the manager asks for: job number, long state name, the job's user, the node it runs
// on (empty while it waits), comment. The comment comes last, so a line that holds more commas
// than these (a comment anyone may set, a node list of several nodes) is never taken for ours.
inline constexpr std::string_view ListingFormat = "%A,%T,%u,%N,%k";

// One line of `squeue -h --format=<ListingFormat>`.
struct JobLine {
  std::string_view number;
  std::string_view state;
  std::string_view user;
  std::string_view node;
  std::string_view comment;
};

// A line of exactly five comma-separated fields, else nothing.
std::optional<JobLine> ParseLine(std::string_view line);

// The environment a comment names: exactly "tessivar.id=" followed by a positive decimal ID
// without sign or leading zeros (the form CommentFor writes), else nothing.
std::optional<std::int64_t> IDFromComment(std::string_view comment);

struct Job {
  std::string number;
  std::string state;
  std::string user;
  std::string node;
};
// Every job whose comment names an environment, keyed by environment ID, in listing order. Lines
// that are empty, malformed or not ours are passed over.
using JobIndex = std::unordered_map<std::int64_t, std::vector<Job>>;
JobIndex IndexJobs(std::string_view listing);

// The environment's job: the first one in the listing with its comment that runs under `account`.
// Any user can write any comment; only the account the portal submits as makes the job ours.
const Job* FindJob(const JobIndex& jobs, std::int64_t id, std::string_view account);

// The environment status a job state stands for: PENDING and CONFIGURING "creating", RUNNING
// "running", SUSPENDED and COMPLETING "deleting", everything else (finished, failed, cancelled,
// timed out, states of later Slurm versions) "killed". Exact and case-sensitive.
domain::Status StatusForState(std::string_view state);

// The status of an environment according to a listing: "killed" when no job of `account` names it.
domain::Status StatusIn(const JobIndex& jobs, std::int64_t id, std::string_view account);

}  // namespace tessivar::manager::slurm
