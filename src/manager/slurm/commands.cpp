// The Slurm tools as child processes: argument lists, no shell of ours, no standard input.
#include "manager/slurm/scheduler.hpp"

#include "support/child_process.hpp"
#include "support/log.hpp"

namespace tessivar::manager::slurm {
namespace {

// A controller that does not answer makes each tool give up after its own retries (seconds);
// the limit only guards against a tool that hangs for good.
constexpr std::chrono::minutes kCommandLimit{2};

class CommandScheduler final : public Scheduler {
 public:
  Result<std::string> Submit(const JobRequest& job) override {
    support::CommandOptions options;
    options.limit = kCommandLimit;
    options.env = job.env;
    std::vector<std::string> args = {"sbatch", "--comment", job.comment};
    // The names only: sbatch takes each value from its own environment, so no value is ever on a
    // command line that other users can read.
    if (!job.env.empty()) {
      std::string exported = "--export=ALL";
      for (const auto& entry : job.env) exported += "," + entry.substr(0, entry.find('='));
      args.push_back(std::move(exported));
    }
    args.insert(args.end(), {"--wrap", job.text});
    auto run = support::RunCommand(args, options);
    return {std::move(run.value.out), run.err};
  }

  Result<std::string> List() override {
    support::CommandOptions options;
    options.limit = kCommandLimit;
    auto run = support::RunCommand({"squeue", "-h", "--format=%A,%T,%k"}, options);
    return {std::move(run.value.out), run.err};
  }

  Result<std::string> ListPending() override {
    support::CommandOptions options;
    options.limit = kCommandLimit;
    // %S of a pending job is the scheduler's expected start, as `squeue --start` shows it.
    auto run = support::RunCommand({"squeue", "--start", "-h", "--states=PENDING", "--format=%A|%S|%r|%k"}, options);
    return {std::move(run.value.out), run.err};
  }

  void Cancel(const std::string& number) override {
    support::CommandOptions options;
    options.limit = kCommandLimit;
    options.collect_stderr = false;
    auto run = support::RunCommand({"scancel", number}, options);
    if (run.err) log::Debug("scancel failed", {{"job", number}, {"err", run.err.text()}});
  }
};

}  // namespace

std::unique_ptr<Scheduler> NewCommandScheduler() { return std::make_unique<CommandScheduler>(); }

}  // namespace tessivar::manager::slurm
