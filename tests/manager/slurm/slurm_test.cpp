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
#include <map>
#include <iterator>

#include "testing/environment.hpp"
#include "testing/told.hpp"
#include "testing/fake_repository.hpp"
#include "testing/list_queue.hpp"
#include "testing/log_capture.hpp"
#include "support/log.hpp"

namespace tessivar::manager::slurm {
namespace {

using domain::Environment;
using fakes::Drained;
using tessivar::testing::Env;
using fakes::ListQueue;
using ::testing::HasSubstr;
using ::testing::Not;
using tessivar::testing::Logged;
using namespace std::chrono_literals;

// Answers listings from a script (the last answer repeats) and records every call.
class ScriptedScheduler final : public Scheduler {
 public:
  std::deque<Result<std::string>> listings{{"", {}}};
  std::deque<Result<std::string>> submit_answers{{"Submitted batch job 1\n", {}}};
  std::vector<JobRequest> submitted;
  std::vector<std::string> calls;
  std::string nodes = "NodeName=n1 Arch=x86_64 NodeAddr=login1 NodeHostName=login1\n"
                      "NodeName=n2 Arch=x86_64 CoresPerSocket=1 NodeAddr=10.1.1.2 NodeHostName=n2 Version=22.05\n";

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
  void Cancel(const std::string& number, const std::string& account) override {
    calls.push_back("scancel " + number + (account.empty() ? "" : " as " + account));
    if (on_cancel) on_cancel();
  }
  std::function<void()> on_cancel;  // the scheduler acting on a cancel (the job leaving the queue)
  Result<std::string> Nodes() override {
    calls.push_back("scontrol");
    return {nodes, {}};
  }
};

// Accounts for the users the table names.
class TableAccounts final : public Accounts {
 public:
  std::map<std::string, Account, std::less<>> table;
  std::optional<Account> For(std::string_view user) override {
    auto found = table.find(user);
    if (found == table.end()) return std::nullopt;
    return found->second;
  }
};

Result<std::string> Listing(std::string text) { return {std::move(text), {}}; }
Result<std::string> Failure() { return {"", Error("squeue: exit status 1: slurm_load_jobs error")}; }

secrets::Key FixedKey() {
  secrets::Key key;
  key.bytes.fill(9);
  return key;
}

struct Fixture {
  // `accounts`: jobs run under each user's own account, found in that table.
  explicit Fixture(std::map<std::string, Account, std::less<>> accounts = {}, bool submit_as_user = false) {
    auto owned = std::make_unique<ScriptedScheduler>();
    scheduler = owned.get();
    SlurmSettings settings;
    settings.submit_as_user = submit_as_user;
    auto table = std::make_unique<TableAccounts>();
    table->table = std::move(accounts);
    settings.accounts = std::move(table);
    settings.portal_account = "portal";
    settings.this_host = {"login1.example.org", "login1"};
    slurm = std::make_unique<Slurm>(
        std::move(owned),
        [this](std::chrono::milliseconds d) {
          sleeps.push_back(d);
          if (on_sleep) on_sleep();
        },
        &secrets,
        std::move(settings), &repo);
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
  fakes::RecordingRepository repo;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;  // what happens elsewhere while the manager waits
};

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
  f.scheduler->listings = {Listing("9,PENDING,portal,n2,tessivar.id=12\n"), Failure(), Listing("9,CONFIGURING,portal,n2,tessivar.id=12\n"),
                           Listing("8,RUNNING,portal,n2,other\n9,RUNNING,portal,n2,tessivar.id=12\n")};
  auto log = Logged([&] { f.Poll({Env(12, "anonymous", "enqueued")}); });

  ASSERT_EQ(f.scheduler->submitted.size(), 1u);
  EXPECT_EQ(f.scheduler->submitted[0].comment, "tessivar.id=12");
  EXPECT_EQ(f.scheduler->submitted[0].text, JobText(domain::JupyterSciPy(), 12));
  // The secret goes in the job's environment, never in its command line or the log.
  const std::string secret = f.secrets.Secret(Env(12, "anonymous", "enqueued"));
  EXPECT_EQ(f.scheduler->submitted[0].env, std::vector<std::string>{"JUPYTER_TOKEN=" + secret});
  EXPECT_THAT(f.scheduler->submitted[0].text, Not(HasSubstr(secret)));
  EXPECT_THAT(f.scheduler->submitted[0].text, Not(HasSubstr("token")));
  // Under the portal's own account, with the allocation's processors and memory.
  EXPECT_EQ(f.scheduler->submitted[0].account, "");
  EXPECT_EQ(f.scheduler->submitted[0].options, (std::vector<std::string>{"--cpus-per-task=2", "--mem=7630M"}));
  // The node is looked up once the job runs there.
  EXPECT_EQ(f.scheduler->calls,
            (std::vector<std::string>{"sbatch tessivar.id=12", "squeue", "squeue", "squeue", "squeue", "scontrol"}));
  // Three listings apart, each wait in steps that look for a deletion in between.
  EXPECT_EQ(f.sleeps, std::vector<std::chrono::milliseconds>(12, 1s));
  EXPECT_EQ(f.repo.History(12), (std::vector<std::string>{"creating", "running"}));
  EXPECT_EQ(f.slurm->Route(12).value.URL(), "http://10.1.1.2:30012");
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
      {"job failed before it ran", Env(3, "anonymous", "enqueued"), {"Submitted batch job 5\n", {}}, "5,FAILED,portal,n2,tessivar.id=3\n",
       {"creating", "killed"}, {"ERROR slurm job ended before it ran id=3\n"}, true},
      {"job left the queue before it ran", Env(3, "anonymous", "enqueued"), {"Submitted batch job 5\n", {}}, "",
       {"creating", "killed"}, {"ERROR slurm job ended before it ran id=3\n"}, true},
      {"submission refused", Env(3, "anonymous", "enqueued"),
       {"partial output\n", Error("sbatch: exit status 1: sbatch: error: invalid partition specified: nope")}, "",
       {"creating", "killed"},
       {"ERROR partial output\n",
        "ERROR problem submitting slurm job id=3 err=\"sbatch: exit status 1: sbatch: error: invalid partition "
        "specified: nope\"\n"},
       true},
      {"ID beyond the last port", Env(35536, "anonymous", "enqueued"), {"", {}}, "", {"creating", "killed"},
       {"ERROR environment ID gives no valid port, job not submitted id=35536\n"}, false},
      {"flavor no longer in the catalogue", Env(3, "anonymous", "enqueued", "jupyter/gone"), {"", {}}, "", {"creating"},
       {"ERROR missing environment flavor flavor=jupyter/gone\n"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.scheduler->submit_answers = {c.submit, Listing("Submitted batch job 6\n")};
    f.scheduler->listings = {Listing(c.listing + "6,RUNNING,portal,n2,tessivar.id=4\n")};
    auto log = Logged([&] { f.Poll({c.env, Env(4, "anonymous", "enqueued")}); });
    EXPECT_EQ(f.repo.History(c.env.ID), c.history);
    for (const auto& line : c.logged) EXPECT_THAT(log, HasSubstr(line));
    EXPECT_EQ(f.scheduler->calls.front() == "sbatch tessivar.id=" + std::to_string(c.env.ID), c.submitted);
    // The next launch went ahead.
    EXPECT_EQ(f.repo.History(4), (std::vector<std::string>{"creating", "running"}));
    EXPECT_THAT(log, Not(HasSubstr("WARN")));
  }
}

// A job pending on a limit or held may never run: deleting its environment must not wait for it.
// The launch gives way within a second of the deletion, cancels the job, and the removal queued
// behind it ends in "killed" with the job gone; "running" is never written.
TEST(SlurmCreate, GivesWayToADeletionWhileItsJobPends) {
  Fixture f;
  const std::string pending = "9,PENDING,portal,,tessivar.id=12\n";
  f.scheduler->listings = {Listing(pending)};
  f.scheduler->on_cancel = [&] { f.scheduler->listings = {Listing("")}; };
  // The user deletes the environment six seconds into the wait, as the web front does: "expunged"
  // in the store, and the record queued behind the launch.
  f.on_sleep = [&] {
    if (f.sleeps.size() == 6) f.repo.Update(Env(12, "anonymous", "expunged"));
  };
  auto log = Logged([&] {
    f.Poll({Env(12, "anonymous", "enqueued"), Env(12, "anonymous", "expunged")});
  });
  // No further wait once the deletion was seen, two seconds into the second pause.
  EXPECT_EQ(f.sleeps, std::vector<std::chrono::milliseconds>(6, 1s));
  EXPECT_EQ(f.scheduler->calls, (std::vector<std::string>{"sbatch tessivar.id=12", "squeue", "squeue",  // the wait
                                                          "squeue", "scancel 9",                       // the launch gives way
                                                          "squeue", "squeue"}));                       // the removal
  EXPECT_EQ(f.repo.History(12), (std::vector<std::string>{"creating", "expunged", "deleting", "killed"}));
  EXPECT_TRUE(f.slurm->Route(12).err);
  EXPECT_THAT(log, HasSubstr("INFO environment deleted while its slurm job waited, job cancelled id=12"));

  // Deleted while the launch request still waited in the queue: nothing is submitted at all.
  Fixture queued;
  queued.repo.Create(Env(13, "anonymous", "expunged"));
  Logged([&] { queued.Poll({Env(13, "anonymous", "enqueued"), Env(13, "anonymous", "expunged")}); });
  EXPECT_EQ(queued.scheduler->calls, (std::vector<std::string>{"squeue", "squeue"}));
  EXPECT_EQ(queued.repo.History(13), (std::vector<std::string>{"deleting", "killed"}));
}

TEST(SlurmRemove, CancelsOnlyTheJobWhoseCommentIsExactlyOurs) {
  struct Case {
    const char* name;
    std::vector<Result<std::string>> listings;
    std::vector<std::string> calls;
  } cases[] = {
      {"running job",
       {Listing("70,RUNNING,portal,n2,tessivar.id=5,x\n71,RUNNING,portal,n2,tessivar.id=5\n"), Listing("71,COMPLETING,portal,n2,tessivar.id=5\n"),
        Listing("")},
       {"squeue", "scancel 71", "squeue", "squeue"}},
      {"already gone: no scancel, the first question ends the wait", {Listing("70,RUNNING,portal,n2,tessivar.id=5,x\n")},
       {"squeue", "squeue"}},
      {"the first cancel did not take: sent again",
       {Listing("71,RUNNING,portal,n2,tessivar.id=5\n"), Listing("71,RUNNING,portal,n2,tessivar.id=5\n"),
        Listing("71,SUSPENDED,portal,n2,tessivar.id=5\n"), Listing("")},
       {"squeue", "scancel 71", "squeue", "scancel 71", "squeue", "squeue"}},
      {"scheduler away for a while",
       {Failure(), Failure(), Listing("71,PENDING,portal,n2,tessivar.id=5\n"), Failure(), Listing("71,CANCELLED,portal,n2,tessivar.id=5\n")},
       {"squeue", "squeue", "squeue", "scancel 71", "squeue", "squeue"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.scheduler->listings.assign(c.listings.begin(), c.listings.end());
    Logged([&] { f.Poll({Env(5, "anonymous", "expunged")}); });
    EXPECT_EQ(f.scheduler->calls, c.calls);
    EXPECT_EQ(f.repo.History(5), (std::vector<std::string>{"deleting", "killed"}));
    for (auto pause : f.sleeps) EXPECT_EQ(pause, 1s);
  }
}

TEST(SlurmPoll, LogsRecordsOfOtherStatuses) {
  Fixture f;
  auto log = Logged([&] { f.Poll({Env(6, "anonymous", "running")}); });
  EXPECT_THAT(log, HasSubstr("ERROR slurm manager haven't implemented handling of received environment status id=6 "
                             "status=running"));
  EXPECT_TRUE(f.scheduler->calls.empty());
}

// After a restart the routes come from start-up synchronisation's one listing: each running job's
// node, resolved once; the request path never asks the scheduler.
TEST(SlurmRoute, JobsThatRanOnThroughARestartAreRoutedToTheirNodesFromOneListing) {
  Fixture f;
  f.scheduler->listings = {Listing("1,RUNNING,portal,n2,tessivar.id=7\n"
                                   "2,RUNNING,portal,n1,tessivar.id=8\n"
                                   "3,RUNNING,portal,login1,tessivar.id=9\n"
                                   "4,RUNNING,mallory,n2,tessivar.id=10\n"  // someone else's comment
                                   "5,PENDING,portal,,tessivar.id=11\n"
                                   "6,RUNNING,portal,gone,tessivar.id=12\n")};
  std::string log = Logged([&] { EXPECT_EQ(fakes::Told(f.slurm->StatusOf(7)), "running"); });
  // The nodes once, and once more for the node the first answer did not know.
  EXPECT_EQ(f.scheduler->calls, (std::vector<std::string>{"squeue", "scontrol", "scontrol"}));
  const std::pair<std::int64_t, const char*> routes[] = {
      {7, "http://10.1.1.2:30007"},   // NodeAddr
      {8, "http://localhost:30008"},  // NodeAddr names this host
      {9, "http://localhost:30009"},  // the node is this host
      {12, "http://gone:30012"},      // a node scontrol does not know: its name
  };
  for (const auto& [id, url] : routes) {
    EXPECT_EQ(f.slurm->Route(id).value.URL(), url) << id;
    EXPECT_THAT(log, HasSubstr("INFO rebuilt route for running environment id=" + std::to_string(id)));
  }
  for (std::int64_t id : {10, 11, 13}) {
    auto missing = f.slurm->Route(id);
    ASSERT_TRUE(missing.err) << id;
    EXPECT_EQ(missing.err.text(), "no route registered for environment " + std::to_string(id));
  }
  EXPECT_EQ(fakes::Told(f.slurm->StatusOf(10)), "killed");
  EXPECT_EQ(f.scheduler->calls.size(), 3u);
}

TEST(SlurmStatusOf, SynchronisationIsAnsweredFromOneListingThenEachQuestionListsAfresh) {
  Fixture f;
  f.scheduler->listings = {Listing("1,RUNNING,portal,n2,tessivar.id=1\n2,SUSPENDED,portal,n2,tessivar.id=2\n"),
                           Listing("1,COMPLETED,portal,n2,tessivar.id=1\n")};
  EXPECT_EQ(fakes::Told(f.slurm->StatusOf(1)), "running");
  EXPECT_EQ(fakes::Told(f.slurm->StatusOf(2)), "deleting");
  for (int id = 3; id < 1000; ++id) EXPECT_EQ(fakes::Told(f.slurm->StatusOf(id)), "killed");
  EXPECT_EQ(f.scheduler->calls, (std::vector<std::string>{"squeue", "scontrol"}));  // scontrol: job 1's node

  f.Poll({});
  EXPECT_EQ(fakes::Told(f.slurm->StatusOf(1)), "killed");
  EXPECT_EQ(fakes::Told(f.slurm->StatusOf(1)), "killed");
  EXPECT_EQ(f.scheduler->calls.size(), 4u);
  EXPECT_EQ(f.slurm->GetTotalResources().CPUs, 0);
  EXPECT_EQ(f.slurm->GetTotalResources().GPUs, 0);
  EXPECT_EQ(f.slurm->GetTotalResources().Memory, 0);
}

// The check the portal makes when an environment's server stops answering: one fresh listing per
// question, whatever start-up synchronisation has cached.
TEST(SlurmCurrentStatus, AliveJobsRunEndedOrMissingOnesAreKilledAFailedListingCannotTell) {
  const std::pair<const char*, const char*> table[] = {
      {"1,RUNNING,portal,n2,tessivar.id=5\n", "running"},
      {"1,PENDING,portal,n2,tessivar.id=5\n", "running"},  // requeued: it comes back on the same port
      {"1,CONFIGURING,portal,n2,tessivar.id=5\n", "running"},
      {"1,SUSPENDED,portal,n2,tessivar.id=5\n", "running"},
      {"1,COMPLETING,portal,n2,tessivar.id=5\n", "killed"},
      {"1,CANCELLED,portal,n2,tessivar.id=5\n", "killed"},
      {"1,TIMEOUT,portal,n2,tessivar.id=5\n", "killed"},
      {"1,RUNNING,portal,n2,tessivar.id=5,x\n2,RUNNING,portal,n2,tessivar.id=50\n", "killed"},  // no job of ours
      {"", "killed"},
  };
  Fixture f;
  for (const auto& [listing, status] : table) {
    f.scheduler->listings = {Listing(listing)};
    EXPECT_EQ(fakes::Told(f.slurm->CurrentStatus(5)), status) << listing;
  }
  // One listing per question, and the nodes once, for the first running job.
  EXPECT_EQ(f.scheduler->calls.size(), std::size(table) + 1);

  f.scheduler->listings = {Failure()};
  std::string status = "unset";
  auto log = Logged([&] { status = fakes::Told(f.slurm->CurrentStatus(5)); });
  EXPECT_EQ(status, "");
  EXPECT_THAT(log, HasSubstr("ERROR problem listing slurm jobs id=5"));
}

// A route still in the table after the job ended would relay to whatever takes the port next.
TEST(SlurmRoute, AKilledEnvironmentLeavesNoRouteBehind) {
  {
    SCOPED_TRACE("removed");
    Fixture f;
    f.scheduler->listings = {Listing("71,RUNNING,portal,n2,tessivar.id=5\n"), Listing("")};
    EXPECT_EQ(fakes::Told(f.slurm->StatusOf(5)), "running");
    EXPECT_FALSE(f.slurm->Route(5).err);
    Logged([&] { f.Poll({Env(5, "anonymous", "expunged")}); });
    EXPECT_EQ(f.repo.History(5), (std::vector<std::string>{"deleting", "killed"}));
    EXPECT_TRUE(f.slurm->Route(5).err);
  }
  {
    SCOPED_TRACE("ended before it ran");
    Fixture f;
    f.scheduler->listings = {Listing("5,FAILED,portal,n2,tessivar.id=3\n")};
    Logged([&] { f.Poll({Env(3, "anonymous", "enqueued")}); });
    EXPECT_EQ(f.repo.History(3), (std::vector<std::string>{"creating", "killed"}));
    EXPECT_TRUE(f.slurm->Route(3).err);
  }
}

// A requeued job may come back on another node: the portal's check, made when the relay cannot
// reach the environment, registers the route where the job runs now.
TEST(SlurmCurrentStatus, ARunningJobsRouteFollowsItsNode) {
  Fixture f;
  f.scheduler->listings = {Listing("71,RUNNING,portal,n2,tessivar.id=5\n"), Listing("71,RUNNING,portal,n1,tessivar.id=5\n")};
  EXPECT_EQ(fakes::Told(f.slurm->StatusOf(5)), "running");
  EXPECT_EQ(f.slurm->Route(5).value.URL(), "http://10.1.1.2:30005");
  f.Poll({});
  EXPECT_EQ(fakes::Told(f.slurm->CurrentStatus(5)), "running");
  EXPECT_EQ(f.slurm->Route(5).value.URL(), "http://localhost:30005");
}

// With -slurm-submit-as user: each job runs under its user's account, is told apart from other
// users' jobs by that account, and is cancelled as it; a user without an account gets no job.
TEST(SlurmUserAccounts, JobsRunFindAndCancelUnderTheUsersOwnAccount) {
  Fixture f({{"alice@example.org", Account{"alice", "/home/alice"}}}, true);
  EXPECT_TRUE(f.slurm->AcceptsUser("alice@example.org"));
  EXPECT_FALSE(f.slurm->AcceptsUser("bob@example.org"));

  Environment alice = Env(12, "anonymous", "enqueued");
  alice.User = "alice@example.org";
  Environment bob = Env(13, "anonymous", "enqueued");
  bob.User = "bob@example.org";
  // Someone else's job with alice's comment runs first; it is not hers.
  f.scheduler->listings = {Listing("8,RUNNING,mallory,n2,tessivar.id=12\n9,PENDING,alice,,tessivar.id=12\n"),
                           Listing("8,RUNNING,mallory,n1,tessivar.id=12\n9,RUNNING,alice,n2,tessivar.id=12\n")};
  auto log = Logged([&] { f.Poll({alice, bob}); });
  ASSERT_EQ(f.scheduler->submitted.size(), 1u);
  EXPECT_EQ(f.scheduler->submitted[0].account, "alice");
  EXPECT_EQ(f.scheduler->submitted[0].workdir, "/home/alice");
  EXPECT_EQ(f.repo.History(12), (std::vector<std::string>{"creating", "running"}));
  EXPECT_EQ(f.slurm->Route(12).value.URL(), "http://10.1.1.2:30012");
  EXPECT_EQ(f.repo.History(13), (std::vector<std::string>{"creating", "killed"}));
  EXPECT_THAT(log, HasSubstr("ERROR no local account for the user, job not submitted id=13 user=bob@example.org"));

  EXPECT_EQ(fakes::Told(f.slurm->CurrentStatus(12)), "running");
  f.scheduler->calls.clear();
  f.scheduler->listings = {Listing("8,RUNNING,mallory,n1,tessivar.id=12\n9,RUNNING,alice,n2,tessivar.id=12\n"),
                           Listing("8,RUNNING,mallory,n1,tessivar.id=12\n")};
  alice.Status = "expunged";
  Logged([&] { f.Poll({alice}); });
  EXPECT_EQ(f.scheduler->calls, (std::vector<std::string>{"squeue", "scancel 9 as alice", "squeue"}));
  EXPECT_EQ(f.repo.History(12).back(), "killed");
  EXPECT_EQ(fakes::Told(f.slurm->CurrentStatus(12)), "killed");  // mallory's job does not keep it alive
}

TEST(SlurmSubmitCommand, UnderTheUsersAccountSudoPassesOnlyTheSecretsName) {
  JobRequest job;
  job.comment = "tessivar.id=3";
  job.text = "apptainer run docker://image --port=30003";
  job.env = {"JUPYTER_TOKEN=abc"};
  job.options = {"--cpus-per-task=2", "--mem=1908M"};
  EXPECT_EQ(SubmitCommand(job),
            (std::vector<std::string>{"sbatch", "--comment", "tessivar.id=3", "--cpus-per-task=2", "--mem=1908M",
                                      "--export=ALL,JUPYTER_TOKEN", "--wrap", job.text}));
  job.account = "alice";
  job.workdir = "/home/alice";
  EXPECT_EQ(SubmitCommand(job),
            (std::vector<std::string>{"sudo", "-n", "-u", "alice", "--preserve-env=JUPYTER_TOKEN", "--", "sbatch",
                                      "--comment", "tessivar.id=3", "--cpus-per-task=2", "--mem=1908M",
                                      "--chdir=/home/alice", "--export=ALL,JUPYTER_TOKEN", "--wrap", job.text}));
}

TEST(SlurmStatusOfDeathTest, AFailedListingAtStartUpEndsTheProcessWithTheCommandsError) {
  Fixture f;
  f.scheduler->listings = {Failure()};
  EXPECT_EXIT(f.slurm->StatusOf(1), ::testing::ExitedWithCode(1), "squeue: exit status 1: slurm_load_jobs error");
}

}  // namespace
}  // namespace tessivar::manager::slurm
