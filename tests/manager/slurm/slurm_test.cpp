// The manager's decisions on a scripted scheduler: what it submits, lists and cancels, what it
// writes to the store, how its waits end and what it logs. The real Slurm checks the rest
// (tests/integration/slurm).
#include "manager/slurm/slurm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <deque>
#include <iterator>

#include "testing/fake_repository.hpp"
#include "testing/list_queue.hpp"
#include "support/log.hpp"

namespace tessivar::manager::slurm {
namespace {

using domain::Environment;
using fakes::Drained;
using fakes::ListQueue;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

// Answers listings from a script (the last answer repeats) and records every call.
class ScriptedScheduler final : public Scheduler {
 public:
  std::deque<Result<std::string>> listings{{"", {}}};
  std::deque<Result<std::string>> submit_answers{{"Submitted batch job 1\n", {}}};
  std::vector<JobRequest> submitted;
  std::vector<std::string> calls;

  Result<std::string> Submit(const JobRequest& job) override {
    calls.push_back("sbatch " + job.comment);
    submitted.push_back(job);
    auto answer = submit_answers.front();
    if (submit_answers.size() > 1) submit_answers.pop_front();
    return answer;
  }
  Result<std::string> List() override {
    calls.push_back("squeue");
    auto answer = listings.front();
    if (listings.size() > 1) listings.pop_front();
    return answer;
  }
  void Cancel(const std::string& number) override { calls.push_back("scancel " + number); }
};

Result<std::string> Listing(std::string text) { return {std::move(text), {}}; }
Result<std::string> Failure() { return {"", Error("squeue: exit status 1: slurm_load_jobs error")}; }

Environment Env(std::int64_t id, std::string status, std::string flavor = "jupyter/scipy") {
  Environment env;
  env.ID = id;
  env.User = "anonymous";
  env.Flavor = std::move(flavor);
  env.Status = std::move(status);
  env.Allocation = "small";
  return env;
}

// The store keeps every status it was given, in order.
class HistoryRepository final : public fakes::FakeRepository {
 public:
  std::map<std::int64_t, std::vector<std::string>> history;
  void Update(const Environment& env) override {
    history[env.ID].push_back(env.Status);
    FakeRepository::Update(env);
  }
};

secrets::Key FixedKey() {
  secrets::Key key;
  key.bytes.fill(9);
  return key;
}

struct Fixture {
  Fixture() {
    auto owned = std::make_unique<ScriptedScheduler>();
    scheduler = owned.get();
    slurm = std::make_unique<Slurm>(
        std::move(owned), [this](std::chrono::milliseconds d) { sleeps.push_back(d); }, &secrets);
  }
  secrets::EnvironmentSecrets secrets{FixedKey()};
  // Runs Poll over `records` (stored first) until the queue is empty.
  void Poll(std::vector<Environment> records) {
    ListQueue queue;
    for (auto& r : records) {
      if (!repo.Get(r.ID).err) continue;
      repo.Create(r);
    }
    for (auto& r : records) queue.items.push_back(r);
    EXPECT_THROW(slurm->Poll(queue, repo), Drained);
  }
  ScriptedScheduler* scheduler;
  std::unique_ptr<Slurm> slurm;
  HistoryRepository repo;
  std::vector<std::chrono::milliseconds> sleeps;
};

template <class F>
std::string Logged(F&& f) {
  log::SetThreshold(log::Level::Debug);
  testing::internal::CaptureStderr();
  f();
  log::SetThreshold(log::Level::Info);
  return testing::internal::GetCapturedStderr();
}

TEST(SlurmJobText, IsTheShellCommandLineOfTheImageUnderApptainer) {
  EXPECT_EQ(JobText(domain::JupyterSciPy(), 12),
            "apptainer run docker://quay.io/jupyter/scipy-notebook:2025-09-16 start-notebook.py "
            "--NotebookApp.password='' --ServerApp.base_url=/_/12/ --port=30012");
  // The editor runs its own start-up, which reads the token from the environment, instead of the
  // image's runscript (which would start it without one).
  const std::string editor = JobText(domain::OpenVSCode(), 1);
  EXPECT_THAT(editor, ::testing::StartsWith("apptainer exec docker://gitpod/openvscode-server:1.103.1 '/bin/sh' '-c' '"));
  EXPECT_THAT(editor, ::testing::EndsWith("' 'openvscode-server' --server-base-path=/_/1/ --telemetry=off --port=30001"));
  EXPECT_THAT(editor, ::testing::HasSubstr("--connection-token-file"));
  EXPECT_THAT(editor, ::testing::Not(::testing::HasSubstr("without-connection-token")));
}

// The job text goes through a shell: the editor's start-up must reach the container as the very
// words the catalogue gives, quotes and variables untouched.
TEST(SlurmJobText, TheEditorsStartUpReachesTheContainerWordForWord) {
  const std::string text = JobText(domain::OpenVSCode(), 1);
  const std::string printed = "/tmp/tessivar-jobtext-" + std::to_string(::getpid());
  // The shell runs the text with `apptainer` standing for a program that prints its words.
  const std::string script = "apptainer() { shift 2; for w in \"$@\"; do printf '%s\\n' \"$w\"; done; }; " + text;
  std::string command = "/bin/sh -c " + std::string("'");
  for (char c : script) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
  command += "' > " + printed;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(printed);
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) words.push_back(line);
  std::remove(printed.c_str());
  const std::vector<std::string> start = domain::OpenVSCode().Entrypoint();
  ASSERT_GE(words.size(), start.size());
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(start.size())), start);
}

TEST(SlurmCreate, SubmitsRegistersAndWaitsThroughSchedulerHiccupsUntilRunning) {
  Fixture f;
  f.scheduler->listings = {Listing("9,PENDING,tessivar.id=12\n"), Failure(), Listing("9,CONFIGURING,tessivar.id=12\n"),
                           Listing("8,RUNNING,other\n9,RUNNING,tessivar.id=12\n")};
  auto log = Logged([&] { f.Poll({Env(12, "enqueued")}); });

  ASSERT_EQ(f.scheduler->submitted.size(), 1u);
  EXPECT_EQ(f.scheduler->submitted[0].comment, "tessivar.id=12");
  EXPECT_EQ(f.scheduler->submitted[0].text, JobText(domain::JupyterSciPy(), 12));
  // The secret goes in the job's environment, never in its command line or the log.
  const std::string secret = f.secrets.Secret(Env(12, "enqueued"));
  EXPECT_EQ(f.scheduler->submitted[0].env, std::vector<std::string>{"JUPYTER_TOKEN=" + secret});
  EXPECT_THAT(f.scheduler->submitted[0].text, Not(HasSubstr(secret)));
  EXPECT_THAT(f.scheduler->submitted[0].text, Not(HasSubstr("token")));
  EXPECT_EQ(f.scheduler->calls, (std::vector<std::string>{"sbatch tessivar.id=12", "squeue", "squeue", "squeue", "squeue"}));
  EXPECT_EQ(f.sleeps, (std::vector<std::chrono::milliseconds>{4s, 4s, 4s}));
  EXPECT_EQ(f.repo.history[12], (std::vector<std::string>{"creating", "running"}));
  EXPECT_EQ(f.slurm->Route(12).value.URL(), "http://localhost:30012");
  EXPECT_THAT(log, HasSubstr("INFO started creation of environment id=12 user=anonymous\n"));
  EXPECT_THAT(log, HasSubstr("INFO scheduled slurm job\n"));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
  EXPECT_THAT(log, HasSubstr("ERROR problem listing slurm jobs id=12 err=\"squeue: exit status 1: slurm_load_jobs error\""));
}

TEST(SlurmCreate, EndsInKilledWithoutHoldingUpTheNextLaunch) {
  struct Case {
    const char* name;
    Environment env;
    Result<std::string> submit;
    std::string listing;  // what squeue shows for the first environment
    std::vector<std::string> history;
    std::vector<std::string> logged;
    bool submitted;
  } cases[] = {
      {"job failed before it ran", Env(3, "enqueued"), {"Submitted batch job 5\n", {}}, "5,FAILED,tessivar.id=3\n",
       {"creating", "killed"}, {"ERROR slurm job ended before it ran id=3\n"}, true},
      {"job left the queue before it ran", Env(3, "enqueued"), {"Submitted batch job 5\n", {}}, "",
       {"creating", "killed"}, {"ERROR slurm job ended before it ran id=3\n"}, true},
      {"submission refused", Env(3, "enqueued"),
       {"partial output\n", Error("sbatch: exit status 1: sbatch: error: invalid partition specified: nope")}, "",
       {"creating", "killed"},
       {"ERROR partial output\n",
        "ERROR problem submitting slurm job id=3 err=\"sbatch: exit status 1: sbatch: error: invalid partition "
        "specified: nope\"\n"},
       true},
      {"ID beyond the last port", Env(35536, "enqueued"), {"", {}}, "", {"creating", "killed"},
       {"ERROR environment ID gives no valid port, job not submitted id=35536\n"}, false},
      {"flavor no longer in the catalogue", Env(3, "enqueued", "jupyter/gone"), {"", {}}, "", {"creating"},
       {"ERROR missing environment flavor flavor=jupyter/gone\n"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.scheduler->submit_answers = {c.submit, Listing("Submitted batch job 6\n")};
    f.scheduler->listings = {Listing(c.listing + "6,RUNNING,tessivar.id=4\n")};
    auto log = Logged([&] { f.Poll({c.env, Env(4, "enqueued")}); });
    EXPECT_EQ(f.repo.history[c.env.ID], c.history);
    for (const auto& line : c.logged) EXPECT_THAT(log, HasSubstr(line));
    EXPECT_EQ(f.scheduler->calls.front() == "sbatch tessivar.id=" + std::to_string(c.env.ID), c.submitted);
    // The next launch went ahead.
    EXPECT_EQ(f.repo.history[4], (std::vector<std::string>{"creating", "running"}));
    EXPECT_THAT(log, Not(HasSubstr("WARN")));
  }
}

TEST(SlurmRemove, CancelsOnlyTheJobWhoseCommentIsExactlyOurs) {
  struct Case {
    const char* name;
    std::vector<Result<std::string>> listings;
    std::vector<std::string> calls;
  } cases[] = {
      {"running job",
       {Listing("70,RUNNING,tessivar.id=5,x\n71,RUNNING,tessivar.id=5\n"), Listing("71,COMPLETING,tessivar.id=5\n"),
        Listing("")},
       {"squeue", "scancel 71", "squeue", "squeue"}},
      {"already gone: no scancel, the first question ends the wait", {Listing("70,RUNNING,tessivar.id=5,x\n")},
       {"squeue", "squeue"}},
      {"the first cancel did not take: sent again",
       {Listing("71,RUNNING,tessivar.id=5\n"), Listing("71,RUNNING,tessivar.id=5\n"),
        Listing("71,SUSPENDED,tessivar.id=5\n"), Listing("")},
       {"squeue", "scancel 71", "squeue", "scancel 71", "squeue", "squeue"}},
      {"scheduler away for a while",
       {Failure(), Failure(), Listing("71,PENDING,tessivar.id=5\n"), Failure(), Listing("71,CANCELLED,tessivar.id=5\n")},
       {"squeue", "squeue", "squeue", "scancel 71", "squeue", "squeue"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.scheduler->listings.assign(c.listings.begin(), c.listings.end());
    Logged([&] { f.Poll({Env(5, "expunged")}); });
    EXPECT_EQ(f.scheduler->calls, c.calls);
    EXPECT_EQ(f.repo.history[5], (std::vector<std::string>{"deleting", "killed"}));
    for (auto pause : f.sleeps) EXPECT_EQ(pause, 1s);
  }
}

TEST(SlurmPoll, LogsRecordsOfOtherStatuses) {
  Fixture f;
  auto log = Logged([&] { f.Poll({Env(6, "running")}); });
  EXPECT_THAT(log, HasSubstr("ERROR slurm manager haven't implemented handling of received environment status id=6 "
                             "status=running"));
  EXPECT_TRUE(f.scheduler->calls.empty());
}

TEST(SlurmRoute, ARunningEnvironmentIsReachableAfterARestart) {
  Fixture f;
  std::string first, second;
  first = Logged([&] { EXPECT_EQ(f.slurm->Route(7).value.URL(), "http://localhost:30007"); });
  second = Logged([&] { EXPECT_EQ(f.slurm->Route(7).value.URL(), "http://localhost:30007"); });
  EXPECT_THAT(first, HasSubstr("INFO rebuilt route for running environment id=7"));
  EXPECT_EQ(second, "");
  EXPECT_TRUE(f.scheduler->calls.empty());  // nothing asked of the scheduler on the request path

  auto beyond = f.slurm->Route(35536);
  ASSERT_TRUE(beyond.err);
  EXPECT_EQ(beyond.err.text(), "no route registered for environment 35536");
}

TEST(SlurmStatusOf, SynchronisationIsAnsweredFromOneListingThenEachQuestionListsAfresh) {
  Fixture f;
  f.scheduler->listings = {Listing("1,RUNNING,tessivar.id=1\n2,SUSPENDED,tessivar.id=2\n"),
                           Listing("1,COMPLETED,tessivar.id=1\n")};
  EXPECT_EQ(f.slurm->StatusOf(1), "running");
  EXPECT_EQ(f.slurm->StatusOf(2), "deleting");
  for (int id = 3; id < 1000; ++id) EXPECT_EQ(f.slurm->StatusOf(id), "killed");
  EXPECT_EQ(f.scheduler->calls.size(), 1u);

  f.Poll({});
  EXPECT_EQ(f.slurm->StatusOf(1), "killed");
  EXPECT_EQ(f.slurm->StatusOf(1), "killed");
  EXPECT_EQ(f.scheduler->calls.size(), 3u);
  EXPECT_EQ(f.slurm->GetTotalResources().CPUs, 0);
  EXPECT_EQ(f.slurm->GetTotalResources().GPUs, 0);
  EXPECT_EQ(f.slurm->GetTotalResources().Memory, 0);
}

// The check the portal makes when an environment's server stops answering: one fresh listing per
// question, whatever start-up synchronisation has cached.
TEST(SlurmCurrentStatus, AliveJobsRunEndedOrMissingOnesAreKilledAFailedListingCannotTell) {
  const std::pair<const char*, const char*> table[] = {
      {"1,RUNNING,tessivar.id=5\n", "running"},
      {"1,PENDING,tessivar.id=5\n", "running"},  // requeued: it comes back on the same port
      {"1,CONFIGURING,tessivar.id=5\n", "running"},
      {"1,SUSPENDED,tessivar.id=5\n", "running"},
      {"1,COMPLETING,tessivar.id=5\n", "killed"},
      {"1,CANCELLED,tessivar.id=5\n", "killed"},
      {"1,TIMEOUT,tessivar.id=5\n", "killed"},
      {"1,RUNNING,tessivar.id=5,x\n2,RUNNING,tessivar.id=50\n", "killed"},  // no job of ours
      {"", "killed"},
  };
  Fixture f;
  for (const auto& [listing, status] : table) {
    f.scheduler->listings = {Listing(listing)};
    EXPECT_EQ(f.slurm->CurrentStatus(5), status) << listing;
  }
  EXPECT_EQ(f.scheduler->calls.size(), std::size(table));

  f.scheduler->listings = {Failure()};
  std::string status = "unset";
  auto log = Logged([&] { status = f.slurm->CurrentStatus(5); });
  EXPECT_EQ(status, "");
  EXPECT_THAT(log, HasSubstr("ERROR problem listing slurm jobs id=5"));
}

// A route still in the table after the job ended would relay to whatever takes the port next; a
// route that is not in the table is rebuilt (and logged) on its next use.
TEST(SlurmRoute, AKilledEnvironmentLeavesNoRouteBehind) {
  auto rebuilt = [](Fixture& f, std::int64_t id) {
    return Logged([&] { f.slurm->Route(id); }).find("rebuilt route") != std::string::npos;
  };
  {
    SCOPED_TRACE("removed");
    Fixture f;
    f.scheduler->listings = {Listing("71,RUNNING,tessivar.id=5\n"), Listing("")};
    EXPECT_TRUE(rebuilt(f, 5));
    EXPECT_FALSE(rebuilt(f, 5));
    Logged([&] { f.Poll({Env(5, "expunged")}); });
    EXPECT_EQ(f.repo.history[5], (std::vector<std::string>{"deleting", "killed"}));
    EXPECT_TRUE(rebuilt(f, 5));
  }
  {
    SCOPED_TRACE("ended before it ran");
    Fixture f;
    f.scheduler->listings = {Listing("5,FAILED,tessivar.id=3\n")};
    Logged([&] { f.Poll({Env(3, "enqueued")}); });
    EXPECT_EQ(f.repo.history[3], (std::vector<std::string>{"creating", "killed"}));
    EXPECT_TRUE(rebuilt(f, 3));
  }
}

TEST(SlurmStatusOfDeathTest, AFailedListingAtStartUpEndsTheProcessWithTheCommandsError) {
  Fixture f;
  f.scheduler->listings = {Failure()};
  EXPECT_EXIT(f.slurm->StatusOf(1), testing::ExitedWithCode(1), "squeue: exit status 1: slurm_load_jobs error");
}

}  // namespace
}  // namespace tessivar::manager::slurm
