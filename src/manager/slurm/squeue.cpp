#include "manager/slurm/squeue.hpp"

#include <charconv>

#include "domain/environment.hpp"

namespace tessivar::manager::slurm {

std::string CommentFor(std::int64_t id) { return std::string(CommentPrefix) + std::to_string(id); }

std::optional<JobLine> ParseLine(std::string_view line) {
  const auto first = line.find(',');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(',', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (line.find(',', second + 1) != std::string_view::npos) return std::nullopt;
  return JobLine{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
}

std::optional<std::int64_t> IDFromComment(std::string_view comment) {
  if (!comment.starts_with(CommentPrefix)) return std::nullopt;
  const std::string_view digits = comment.substr(CommentPrefix.size());
  if (digits.empty() || digits.front() < '1' || digits.front() > '9') return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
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
    jobs.try_emplace(*id, Job{std::string(parsed->number), std::string(parsed->state)});
  }
  return jobs;
}

std::string_view StatusForState(std::string_view state) {
  if (state == "PENDING" || state == "CONFIGURING") return domain::StatusCreating;
  if (state == "RUNNING") return domain::StatusRunning;
  if (state == "SUSPENDED" || state == "COMPLETING") return domain::StatusDeleting;
  return domain::StatusKilled;
}

std::string_view StatusIn(const JobIndex& jobs, std::int64_t id) {
  auto job = jobs.find(id);
  return job == jobs.end() ? domain::StatusKilled : StatusForState(job->second.state);
}

}  // namespace tessivar::manager::slurm
