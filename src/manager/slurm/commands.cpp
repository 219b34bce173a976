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
    auto run = support::RunCommand({"sbatch", "--comment", job.comment, "--wrap", job.text}, options);
    return {std::move(run.value.out), run.err};
  }

  Result<std::string> List() override {
    support::CommandOptions options;
    options.limit = kCommandLimit;
    auto run = support::RunCommand({"squeue", "-h", "--format=%A,%T,%k"}, options);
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
