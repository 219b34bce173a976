#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace tessivar::manager::slurm {

// One batch job to submit.
struct JobRequest {
  std::string comment;  // "tessivar.id=N": how the job is found again
  std::string text;     // the shell command line the job runs (`sbatch --wrap`)
  // Given to the job through its environment ("NAME=value"), never on a command line: the
  // submitting environment is exported to the job, which can refer to "$NAME" in its text.
  std::vector<std::string> env;
  // The local account the job is submitted as (through sudo); empty: the portal's own.
  std::string account;
  // The job's working directory (`--chdir`), where its output file lands; empty: the portal's.
  std::string workdir;
  // Further sbatch options: the allocation's processors and memory.
  std::vector<std::string> options;
};

// The scheduler as the manager drives it. Every call blocks until the scheduler has answered, so
// it runs only in the poll task, in start-up synchronisation and in the portal's own checks,
// never on an I/O thread.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Submits the job. The value is what the submission wrote on its standard output (also on
  // failure, when it is what the operator gets to see); the error says why it failed.
  virtual Result<std::string> Submit(const JobRequest& job) = 0;
  // The listing of every job the portal's user can see, one line each in ListingFormat.
  virtual Result<std::string> List() = 0;
  // Cancels a job by its number, as `account` (empty: the portal's own). The outcome is not
  // reported: what counts is whether the job then leaves the queue.
  virtual void Cancel(const std::string& number, const std::string& account) = 0;
  // The cluster's nodes, `scontrol -o show node`: one "NodeName=... NodeAddr=..." line each.
  virtual Result<std::string> Nodes() = 0;
  // The pending jobs the portal's user can see, one "number|expected start|reason|comment" line
  // each (`squeue --start`'s estimate, "N/A" when the scheduler has none). A scheduler that cannot
  // tell answers an error, and launches then wait without a reason shown.
  virtual Result<std::string> ListPending() { return {{}, Error("pending reasons are not available")}; }
};

// The scheduler reached through `sbatch`, `squeue`, `scancel` and `scontrol` on the search path,
// run as the portal's user with its working directory and environment; for a job with an account,
// `sbatch` and `scancel` run as that account through `sudo -n -u ACCOUNT`, which passes on only
// the job's own variables (its secret) of the portal's environment.
std::unique_ptr<Scheduler> NewCommandScheduler();

// The command line that submits `job` (program first).
std::vector<std::string> SubmitCommand(const JobRequest& job);

}  // namespace tessivar::manager::slurm
