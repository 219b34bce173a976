// The Slurm tools as child processes: argument lists, no shell of ours, no standard input.
#include "manager/slurm/scheduler.hpp"
#include "manager/slurm/squeue.hpp"

#include "support/child_process.hpp"
#include "support/log.hpp"

namespace tessivar::manager::slurm {
namespace {

// A controller that does not answer makes each tool give up after its own retries (seconds);
// the limit only guards against a tool that hangs for good.
constexpr std::chrono::minutes kCommandLimit{2};

// "sudo -n -u ACCOUNT" in front of a tool run as another account: never a password prompt (a
// missing sudoers rule fails at once). `keep` names the portal's variables that pass on; sudo
// drops all others.
std::vector<std::string> AsAccount(const std::string& account, const std::string& keep) {
  if (account.empty()) return {};
  std::vector<std::string> prefix = {"sudo", "-n", "-u", account};
  if (!keep.empty()) prefix.push_back("--preserve-env=" + keep);
  prefix.push_back("--");
  return prefix;
}

class CommandScheduler final : public Scheduler {
 public:
  Result<std::string> Submit(const JobRequest& job) override {
    support::CommandOptions options;
    options.limit = kCommandLimit;
    options.env = job.env;
    auto run = support::RunCommand(SubmitCommand(job), options);
    return {std::move(run.value.out), run.err};
  }

  Result<std::string> List() override {
    support::CommandOptions options;
    options.limit = kCommandLimit;
    auto run = support::RunCommand({"squeue", "-h", "--format=" + std::string(ListingFormat)}, options);
    return {std::move(run.value.out), run.err};
  }

  Result<std::string> ListPending() override {
    support::CommandOptions options;
    options.limit = kCommandLimit;
    // %S of a pending job is the scheduler's expected start, as `squeue --start` shows it.
    auto run = support::RunCommand({"squeue", "--start", "-h", "--states=PENDING", "--format=%A|%S|%r|%k"}, options);
    return {std::move(run.value.out), run.err};
  }

  void Cancel(const std::string& number, const std::string& account) override {
    support::CommandOptions options;
    options.limit = kCommandLimit;
    options.collect_stderr = false;
    std::vector<std::string> args = AsAccount(account, "");
    args.insert(args.end(), {"scancel", number});
    auto run = support::RunCommand(args, options);
    if (run.err) log::Debug("scancel failed", {{"job", number}, {"err", run.err.text()}});
  }

  Result<std::string> Nodes() override {
    support::CommandOptions options;
    options.limit = kCommandLimit;
    auto run = support::RunCommand({"scontrol", "-o", "show", "node"}, options);
    return {std::move(run.value.out), run.err};
  }
};

}  // namespace

std::vector<std::string> SubmitCommand(const JobRequest& job) {
  // The names only: sbatch takes each value from its own environment, so no value is ever on a
  // command line that other users can read.
  std::string names;
  for (const auto& entry : job.env) names += (names.empty() ? "" : ",") + entry.substr(0, entry.find('='));
  std::vector<std::string> args = AsAccount(job.account, names);
  args.insert(args.end(), {"sbatch", "--comment", job.comment});
  args.insert(args.end(), job.options.begin(), job.options.end());
  if (!job.workdir.empty()) args.push_back("--chdir=" + job.workdir);
  if (!names.empty()) args.push_back("--export=ALL," + names);
  args.insert(args.end(), {"--wrap", job.text});
  return args;
}

std::unique_ptr<Scheduler> NewCommandScheduler() { return std::make_unique<CommandScheduler>(); }

}  // namespace tessivar::manager::slurm
