// What the Slurm back end tells a launch's user: the pending reason in plain words and the
// expected start while the job waits, sbatch's own message when it refuses, a job that ends first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "manager/slurm/pending.hpp"
#include "manager/slurm/slurm.hpp"
#include "testing/fake_repository.hpp"
#include "testing/list_queue.hpp"

namespace tessivar::manager::slurm {
namespace {

using fakes::Drained;
using fakes::ListQueue;

class Scheduler final : public slurm::Scheduler {
 public:
  std::deque<std::string> listings;
  std::deque<std::string> pending;
  Result<std::string> submit{"Submitted batch job 9\n", {}};
  int pending_calls = 0;

  Result<std::string> Submit(const JobRequest&) override { return submit; }
  Result<std::string> List() override { return Next(listings); }
  Result<std::string> ListPending() override {
    ++pending_calls;
    return Next(pending);
  }
  void Cancel(const std::string&, const std::string&) override {}
  Result<std::string> Nodes() override { return {"NodeName=n1 NodeAddr=10.1.1.1\n", {}}; }

 private:
  static Result<std::string> Next(std::deque<std::string>& answers) {
    if (answers.empty()) return {"", {}};
    std::string a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return {a, {}};
  }
};

class Recorder final : public ProgressSink {
 public:
  std::vector<Progress> reports;
  void Report(const domain::Environment&, Progress p) override { reports.push_back(std::move(p)); }
};

// Accounts for the users the table names.
class TableAccounts final : public Accounts {
 public:
  std::map<std::string, std::string, std::less<>> table;
  std::optional<Account> For(std::string_view user) override {
    auto found = table.find(user);
    if (found == table.end()) return std::nullopt;
    return Account{found->second, "/home/" + found->second};
  }
};

struct Launch {
  Scheduler* scheduler;
  std::unique_ptr<Slurm> slurm;
  Recorder recorder;
  fakes::FakeRepository repo;
  domain::Environment env{12, "anonymous", "jupyter/scipy", "enqueued", {}, "tiny"};
  // Without `user_account` jobs run under the portal's own account "portal"; with it, under the
  // user's, as -slurm-submit-as user has them.
  explicit Launch(std::string user_account = {}) {
    auto owned = std::make_unique<Scheduler>();
    scheduler = owned.get();
    SlurmSettings settings;
    settings.portal_account = "portal";
    if (!user_account.empty()) {
      auto accounts = std::make_unique<TableAccounts>();
      accounts->table.emplace(env.User, user_account);
      settings.submit_as_user = true;
      settings.accounts = std::move(accounts);
    }
    slurm = std::make_unique<Slurm>(std::move(owned), [](std::chrono::milliseconds) {}, nullptr,
                                    std::move(settings), &repo);
    slurm->ReportProgressTo(recorder);
  }
  void Run() {
    repo.Create(env);
    ListQueue queue;
    queue.items.push_back(env);
    EXPECT_THROW(slurm->Poll(queue, repo), Drained);
  }
};

TEST(SlurmProgress, APendingJobShowsItsReasonAndExpectedStartUntilItRuns) {
  Launch l;
  l.scheduler->listings = {"9,PENDING,portal,n1,tessivar.id=12\n", "9,PENDING,portal,n1,tessivar.id=12\n", "9,RUNNING,portal,n1,tessivar.id=12\n"};
  l.scheduler->pending = {"9|N/A|Priority|tessivar.id=12\n8|N/A|Resources|tessivar.id=1|x\n",
                          "9|2031-05-04T10:20:30|JobHeldUser|tessivar.id=12\n"};
  l.Run();
  ASSERT_EQ(l.recorder.reports.size(), 4u);
  EXPECT_EQ(l.recorder.reports[0].phase, Phase::Submitted);
  EXPECT_EQ(l.recorder.reports[1].phase, Phase::Waiting);
  EXPECT_EQ(l.recorder.reports[1].detail,
            "Waiting in the scheduler's queue: other jobs with a higher priority are ahead of it in the scheduler's queue.");
  EXPECT_FALSE(l.recorder.reports[1].expected_start);
  EXPECT_EQ(l.recorder.reports[2].detail,
            "Waiting in the scheduler's queue: it is held by its owner and starts only once released.");
  ASSERT_TRUE(l.recorder.reports[2].expected_start);
  EXPECT_EQ(*l.recorder.reports[2].expected_start, *ParseSlurmTime("2031-05-04T10:20:30"));
  EXPECT_EQ(l.recorder.reports[3].phase, Phase::Starting);
  EXPECT_EQ(l.scheduler->pending_calls, 2);  // only while the job pends, in the poll task
}

TEST(SlurmProgress, RefusalsAndJobsThatEndFirstFailTheLaunch) {
  Launch refused;
  refused.scheduler->submit = {"", Error("sbatch: exit status 1: sbatch: error: Batch job submission failed: "
                                         "Invalid account or account/partition combination specified\n")};
  refused.Run();
  ASSERT_EQ(refused.recorder.reports.size(), 1u);
  EXPECT_EQ(refused.recorder.reports[0].cause, Cause::SchedulerRefused);
  EXPECT_EQ(refused.recorder.reports[0].detail,
            "The scheduler refused the job: sbatch: error: Batch job submission failed: Invalid account or "
            "account/partition combination specified");

  Launch ended;
  ended.scheduler->listings = {"9,FAILED,portal,n1,tessivar.id=12\n"};
  ended.Run();
  ASSERT_EQ(ended.recorder.reports.size(), 2u);
  EXPECT_EQ(ended.recorder.reports[1].cause, Cause::ExitedBeforeServing);

  // A job that ends while its server starts: the readiness watch's check finds it gone.
  Launch later;
  later.scheduler->listings = {"9,RUNNING,portal,n1,tessivar.id=12\n", "9,RUNNING,portal,n1,tessivar.id=12\n", ""};
  later.Run();
  later.slurm->CheckStarting(later.env);
  EXPECT_EQ(later.recorder.reports.size(), 2u);  // still running
  later.slurm->CheckStarting(later.env);
  ASSERT_EQ(later.recorder.reports.size(), 3u);
  EXPECT_EQ(later.recorder.reports[2].phase, Phase::Failed);
}

TEST(SlurmProgress, ReasonsInPlainWordsOrAsTheSchedulerWroteThem) {
  EXPECT_EQ(PendingWords("Resources"),
            "Waiting in the scheduler's queue: the processors, memory or GPUs it asks for are all in use; it starts "
            "when they become free.");
  EXPECT_EQ(PendingWords("AssocGrpCpuLimit"),
            "Waiting in the scheduler's queue: your account's jobs already use all the processors it is allowed.");
  EXPECT_EQ(PendingWords("QOSMaxJobsPerUserLimit"),
            "Waiting in the scheduler's queue: you already run as many jobs as your quality of service allows.");
  EXPECT_EQ(PendingWords("SomethingNew"), "Waiting in the scheduler's queue (SomethingNew).");
  for (const char* bad : {"N/A", "Unknown", "", "2031-05-04 10:20:30", "2031-13-04T10:20:30"}) {
    EXPECT_FALSE(ParseSlurmTime(bad)) << bad;
  }
  const auto index = IndexPending("1|N/A|Priority|tessivar.id=3\n2|2031-05-04T10:20:30|Resources|tessivar.id=3\n"
                                  "bad line\n4|N/A|Priority|tessivar.id=07\n|N/A|Priority|tessivar.id=5\n"
                                  "6|N/A|Priority|tessivar.id=6|x\n");
  ASSERT_EQ(index.size(), 2u);  // by job number: two jobs may carry one comment
  EXPECT_EQ(index.at("1").reason, "Priority");
  EXPECT_EQ(index.at("2").id, 3);
  EXPECT_TRUE(index.at("2").expected);
}

// Anyone can submit a job with an environment's comment. The pending reason shown is that of the
// job the listing matched to the environment's account (the portal's, or with jobs run as each
// user the user's own), whatever else carries the comment, listed before it or not.
TEST(SlurmProgress, OnlyTheEnvironmentsOwnJobFeedsItsProgress) {
  struct Case {
    std::string user_account;  // empty: the portal's own
    std::string listing;
  };
  const Case cases[] = {
      {"", "5,PENDING,mallory,,tessivar.id=12\n9,PENDING,portal,,tessivar.id=12\n"},
      {"alice", "5,PENDING,portal,,tessivar.id=12\n7,PENDING,mallory,,tessivar.id=12\n9,PENDING,alice,,tessivar.id=12\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_account.empty() ? "portal's account" : "user's account");
    Launch l(c.user_account);
    const std::string account = c.user_account.empty() ? "portal" : c.user_account;
    l.scheduler->listings = {c.listing, c.listing, "9,RUNNING," + account + ",n1,tessivar.id=12\n"};
    l.scheduler->pending = {"5|N/A|JobHeldAdmin|tessivar.id=12\n7|N/A|JobHeldUser|tessivar.id=12\n"
                            "9|2031-05-04T10:20:30|Resources|tessivar.id=12\n"};
    l.Run();
    ASSERT_EQ(l.recorder.reports.size(), 4u);
    for (int i : {1, 2}) {
      EXPECT_EQ(l.recorder.reports[i].phase, Phase::Waiting);
      EXPECT_THAT(l.recorder.reports[i].detail, ::testing::HasSubstr("are all in use"));
      EXPECT_TRUE(l.recorder.reports[i].expected_start);
    }
    EXPECT_EQ(l.recorder.reports[3].phase, Phase::Starting);
  }

  // Only a stranger's job is pending with the comment: nothing is shown for it.
  Launch stranger;
  stranger.scheduler->listings = {"9,PENDING,portal,,tessivar.id=12\n", "9,RUNNING,portal,n1,tessivar.id=12\n"};
  stranger.scheduler->pending = {"5|N/A|JobHeldAdmin|tessivar.id=12\n9|N/A|Priority|tessivar.id=13\n"};
  stranger.Run();
  ASSERT_EQ(stranger.recorder.reports.size(), 2u);
  EXPECT_EQ(stranger.recorder.reports[1].phase, Phase::Starting);
}

}  // namespace
}  // namespace tessivar::manager::slurm
