/*
 * Reads the scheduler's listing of pending jobs and words their wait for the user. IndexPending
 * turns the listing into records by job number, using ParseSlurmTime for the expected start.
 * FindPending picks one job out of such an index, and PendingWords turns its reason into a
 * sentence. Lines that do not fit are passed over rather than reported, so one odd line does not
 * spoil the rest.
 */
#include "manager/slurm/pending.hpp"

#include <ctime>
#include <utility>
#include <vector>

#include "manager/slurm/squeue.hpp"

namespace tessivar::manager::slurm {
namespace {

// Empty fields are kept, so positions hold: "7||x" gives "7", "" and "x". An empty line gives one
// empty field.
std::vector<std::string_view> Fields(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = line.find(separator);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

// `word` is the scheduler's own reason and `words` ends the sentence PendingWords begins, hence
// the lower case and no full stop.
struct Reason {
  std::string_view word;
  std::string_view words;
};

// The reasons users meet most; the limits are told apart by whose limit it is.
constexpr Reason kReasons[] = {
    {"Priority", "other jobs with a higher priority are ahead of it in the scheduler's queue"},
    {"Resources", "the processors, memory or GPUs it asks for are all in use; it starts when they become free"},
    {"None", "the scheduler has not looked at it yet"},
    {"JobHeldUser", "it is held by its owner and starts only once released"},
    {"JobHeldAdmin", "it is held by an administrator and starts only once released"},
    {"Dependency", "it waits for another job to finish"},
    {"BeginTime", "its earliest start time has not come yet"},
    {"ReqNodeNotAvail", "the nodes it needs are not available (down, drained or reserved)"},
    {"PartitionDown", "its partition is down"},
    {"PartitionInactive", "its partition is not accepting jobs"},
    {"PartitionNodeLimit", "it asks for more nodes than its partition allows"},
    {"PartitionTimeLimit", "it asks for more time than its partition allows"},
    {"PartitionConfig", "it asks for more than its partition allows (time, nodes or size)"},
    {"Reservation", "it waits for its reservation to begin"},
    {"QOSMaxJobsPerUserLimit", "you already run as many jobs as your quality of service allows"},
    {"QOSMaxSubmitJobPerUserLimit", "you have submitted as many jobs as your quality of service allows"},
    {"QOSMaxCpuPerUserLimit", "your running jobs already use the processors your quality of service allows"},
    {"QOSMaxMemoryPerUser", "your running jobs already use the memory your quality of service allows"},
    {"QOSMaxGRESPerUser", "your running jobs already use the GPUs your quality of service allows"},
    {"QOSGrpCpuLimit", "the jobs of your quality of service already use all the processors it allows"},
    {"QOSGrpMemLimit", "the jobs of your quality of service already use all the memory it allows"},
    {"QOSGrpJobsLimit", "the jobs of your quality of service already number as many as it allows"},
    {"AssocMaxJobsLimit", "you already run as many jobs as your account allows you"},
    {"AssocGrpJobsLimit", "your account already runs as many jobs as it is allowed"},
    {"AssocGrpCpuLimit", "your account's jobs already use all the processors it is allowed"},
    {"AssocGrpMemLimit", "your account's jobs already use all the memory it is allowed"},
    {"AssocGrpGRES", "your account's jobs already use all the GPUs it is allowed"},
    {"AssocGrpCPUMinutesLimit", "your account has used up its processor time"},
    {"launch failed requeued held", "its start failed and it is held; an administrator must release it"},
};

}  // namespace

PendingIndex IndexPending(std::string_view listing) {
  PendingIndex out;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    // The comment is the last field, so a carriage return left here would become part of it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The fields follow the format ListPending asks for: job number, expected start, reason,
    // comment.
    const auto fields = Fields(line, '|');
    // A "|" inside a reason or comment makes more than four fields, and the line is skipped
    // because its positions can no longer be relied on.
    if (fields.size() != 4 || fields[0].empty()) continue;
    const auto id = IDFromComment(fields[3]);
    // Jobs whose comment yields no environment ID are left out.
    if (!id) continue;
    // A start that is no time, such as "N/A", leaves the estimate empty but keeps the job.
    out.emplace(std::string(fields[0]), PendingJob{*id, std::string(fields[2]), ParseSlurmTime(fields[1])});
  }
  return out;
}

std::optional<PendingJob> FindPending(std::string_view listing, std::string_view number, std::int64_t id) {
  PendingIndex pending = IndexPending(listing);
  auto job = pending.find(std::string(number));
  // The number alone is not enough: the job's comment must also carry this environment's ID.
  if (job == pending.end() || job->second.id != id) return std::nullopt;
  return std::move(job->second);
}

std::string PendingWords(std::string_view reason) {
  for (const auto& r : kReasons) {
    // "BeginTime" gives "Waiting in the scheduler's queue: its earliest start time has not come
    // yet." A reason missing from the table is shown as it stands, in brackets.
    if (r.word == reason) return "Waiting in the scheduler's queue: " + std::string(r.words) + ".";
  }
  return "Waiting in the scheduler's queue (" + std::string(reason) + ").";
}

std::optional<Timestamp> ParseSlurmTime(std::string_view text) {
  std::tm tm{};
  // The length is tested first, so the indexing stays in range. The fixed shape also matters
  // because strptime alone would accept shorter numbers and ignore trailing text.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // strptime needs a terminated string, which a view does not promise.
  const std::string copy(text);
  if (!strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return std::nullopt;
  // -1 makes mktime work out daylight saving itself; the zero from `tm{}` would declare standard
  // time and could put a summer start an hour off.
  tm.tm_isdst = -1;
  const std::time_t at = std::mktime(&tm);
  if (at == -1) return std::nullopt;
  Timestamp t;
  t.seconds = at;
  t.zone = Timestamp::Zone::Local;
  return t;
}

}  // namespace tessivar::manager::slurm
