/*
 * Turns the text of a job listing into environment statuses. IndexJobs cuts it into lines, passes
 * each through ParseLine and IDFromComment, and groups the jobs that survive by environment ID.
 * StatusIn then picks the account's job with FindJob and maps its state with StatusForState.
 * Nothing is kept between calls.
 */
#include "manager/slurm/squeue.hpp"

#include <array>
#include <charconv>

#include "domain/status.hpp"

namespace tessivar::manager::slurm {

std::string CommentFor(std::int64_t id) { return std::string(CommentPrefix) + std::to_string(id); }

std::optional<JobLine> ParseLine(std::string_view line) {
  std::array<std::string_view, 5> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t comma = line.find(',', start);
    const bool last = i + 1 == fields.size();
    // The first four fields must end at a comma and the fifth must not: "7,RUNNING,u,n1" fails at
    // i = 3, a sixth field at i = 4.
    if (last != (comma == std::string_view::npos)) return std::nullopt;
    fields[i] = line.substr(start, last ? std::string_view::npos : comma - start);
    start = comma + 1;
  }
  return JobLine{fields[0], fields[1], fields[2], fields[3], fields[4]};
}

std::optional<std::int64_t> IDFromComment(std::string_view comment) {
  if (!comment.starts_with(CommentPrefix)) return std::nullopt;
  const std::string_view digits = comment.substr(CommentPrefix.size());
  // from_chars alone would take "-5" and "007"; checking the first digit leaves one spelling per
  // ID.
  if (digits.empty() || digits.front() < '1' || digits.front() > '9') return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // A number too large for 64 bits sets ec; "42x" stops at the x, short of the end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

JobIndex IndexJobs(std::string_view listing) {
  JobIndex jobs;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    auto parsed = ParseLine(line);
    if (!parsed) continue;
    auto id = IDFromComment(parsed->comment);
    if (!id) continue;
    // Copied, because the parsed views point into listing, which the index may outlive.
    jobs[*id].push_back(Job{std::string(parsed->number), std::string(parsed->state), std::string(parsed->user),
                            std::string(parsed->node)});
  }
  return jobs;
}

// The pointer leads into jobs and holds only while that index lives unchanged.
const Job* FindJob(const JobIndex& jobs, std::int64_t id, std::string_view account) {
  auto found = jobs.find(id);
  if (found == jobs.end()) return nullptr;
  for (const Job& job : found->second) {
    if (job.user == account) return &job;
  }
  return nullptr;
}

domain::Status StatusForState(std::string_view state) {
  if (state == "PENDING" || state == "CONFIGURING") return domain::Status::Creating;
  if (state == "RUNNING") return domain::Status::Running;
  if (state == "SUSPENDED" || state == "COMPLETING") return domain::Status::Deleting;
  return domain::Status::Killed;
}

domain::Status StatusIn(const JobIndex& jobs, std::int64_t id, std::string_view account) {
  const Job* job = FindJob(jobs, id, account);
  return job == nullptr ? domain::Status::Killed : StatusForState(job->state);
}

}  // namespace tessivar::manager::slurm
