// The Swarm manager's decisions on a scripted swarm: what it asks the Engine, what it writes to the
// store, what it logs, and how many threads its tasks take. The real swarm checks the rest
// (tests/integration/swarm).
#include "manager/swarm/swarm.hpp"
#include "manager/swarm/task_progress.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "testing/told.hpp"
#include "testing/fake_repository.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"

namespace tessivar::manager::swarm {
namespace {

using domain::Environment;
using tessivar::testing::LogCapture;

// A swarm in memory. A created service reports its task running after `polls_to_run` listings
// (never, when negative); failures can be switched on per call.
class ScriptedSwarm final : public engine::ServiceAPI {
 public:
  // The value counts the listings that come before the one that reports running: 0 means the first
  // listing already does, 3 means the fourth.
  int polls_to_run = 0;
  // Counts attempts, refused ones included; specs holds just the creations that succeeded.
  int creations = 0;
  bool publish = true;
  // When false, the listing leaves RunningTasks unset, which is not the same as reporting zero.
  bool with_status = true;
  Error create_err, list_err, remove_err, tasks_err, nodes_err;
  // Returned for any label asked about, so a test with several environments gives them all the
  // same tasks.
  std::vector<engine::Task> tasks;
  std::vector<engine::Node> nodes;
  std::function<void()> before_list;    // runs first in every service listing (a slow daemon)
  std::function<void()> before_create;  // runs first in every service creation

  int name_conflicts = 0;  // the first creations refused as the engine refuses a drawn name already taken

  Result<engine::ServiceCreated> CreateService(const engine::ServiceSpec& spec) override {
    // The hook runs before the lock is taken. A test's hook may call Manager code that lists
    // services here, and that would deadlock if mu_ were already held.
    if (before_create) before_create();
    std::lock_guard lock(mu_);
    ++creations;
    if (create_err) return {{}, create_err};
    if (name_conflicts > 0) {
      --name_conflicts;
      return {{}, Error("error response from daemon (status 409): rpc error: code = AlreadyExists desc = name "
                        "conflicts with an existing object: service cranky_edison already exists")};
    }
    // Numbers are given out after the refusals above, so the first service that is really made is
    // svc1 however many attempts failed.
    const std::string id = "svc" + std::to_string(++made_);
    services_[spec.Labels.at("tessivar.id")].push_back({id, 0});
    labels_[id] = spec.Labels;
    specs.push_back(spec);
    return {{id, {}}, {}};
  }
  Result<std::vector<engine::Service>> ListServices(std::string_view label) override {
    if (before_list) before_list();
    std::lock_guard lock(mu_);
    // Counted before the error is returned, so failed listings are included.
    ++listings;
    std::vector<engine::Service> out;
    if (list_err) return {{}, list_err};
    // The part after the equals sign is the key: "tessivar.id=42" looks up "42". An unknown ID
    // gets an empty list and no error.
    for (auto& [id, listed] : services_[std::string(label.substr(label.find('=') + 1))]) {
      engine::Service s;
      s.ID = id;
      s.Labels = labels_[id];
      // The count goes up once per listing of this service. With polls_to_run at 3 the listings
      // see 0, 1, 2 and 3, and the fourth is the first to report running. A negative setting ends
      // the test early and leaves the count alone.
      const bool running = polls_to_run >= 0 && listed++ >= polls_to_run;
      if (with_status) s.RunningTasks = running ? 1 : 0;
      // The pair is the port inside the container and the port published on the swarm.
      if (publish) s.Ports = {{8888, 30001}};
      out.push_back(s);
    }
    return {out, {}};
  }
  Error RemoveService(std::string_view id) override {
    std::lock_guard lock(mu_);
    if (remove_err) return remove_err;
    removed.emplace_back(id);
    // Service IDs are not tied to one label here, so each list is searched. An ID that is in none
    // of them is still recorded as removed and gives no error.
    for (auto& [label, list] : services_) std::erase_if(list, [&](const auto& s) { return s.first == id; });
    return {};
  }
  Result<std::vector<engine::Task>> ListTasks(std::string_view) override {
    ++task_listings;
    // The tasks go back beside the error, so a caller has to look at the error first.
    return {tasks, tasks_err};
  }
  Result<std::vector<engine::Node>> ListNodes() override { return {nodes, nodes_err}; }

  void AddService(std::int64_t id, std::string service_id, std::map<std::string, std::string> labels = {}) {
    std::lock_guard lock(mu_);
    // The ID is copied as a key here and moved away on the next line, so the two lines cannot
    // change places.
    labels_[service_id] = std::move(labels);
    // Starting at 1000 listings makes the service report running at once for any small
    // polls_to_run that is not negative.
    services_[std::to_string(id)].push_back({std::move(service_id), 1000});
  }
  // The service disappears without an entry in removed, as if something other than the manager had
  // taken it away.
  void Forget(std::int64_t id) {
    std::lock_guard lock(mu_);
    services_.erase(std::to_string(id));
  }

  // Atomic because tests read the counters without the lock while pool threads may be counting,
  // and ListTasks adds to its own without taking mu_.
  std::atomic<int> listings{0};
  std::atomic<int> task_listings{0};
  std::vector<engine::ServiceSpec> specs;
  std::vector<std::string> removed;

 private:
  // Guards the maps below and the lists of specs and removals, since up to four task threads may
  // call in at once.
  std::mutex mu_;
  int made_ = 0;
  std::map<std::string, std::vector<std::pair<std::string, int>>> services_;  // label -> (ID, listings)
  std::map<std::string, std::map<std::string, std::string>> labels_;           // service ID -> labels
};

// Short polls keep the tests quick: a service that does not start is given up after 5 polls of 2
// ms each.
Settings Fast() {
  Settings s;
  s.poll_interval = std::chrono::milliseconds(2);
  s.max_polls = 5;
  s.threads = 4;
  // A failed rebuild answers the requests after it until the test asks again.
  s.route_retry_after = std::chrono::hours(1);
  return s;
}

// Wires a manager to a scripted swarm and an in-memory store. The manager owns the swarm, and the
// fixture keeps a plain pointer for scripting it. The manager is declared last and so destroyed
// first, while the store its tasks write to still exists.
struct Fixture {
  explicit Fixture(std::string host = "tcp://127.0.0.1:2376", const secrets::EnvironmentSecrets* secrets = nullptr,
                   std::string instance = {}) {
    auto api = std::make_unique<ScriptedSwarm>();
    // The pointer has to be taken before the API is moved into the manager.
    swarm = api.get();
    manager = std::make_unique<Swarm>(std::move(host), std::move(api), Fast(), secrets, std::move(instance));
  }
  Environment Enqueued(std::int64_t id, std::string flavor = "jupyter/scipy", std::string allocation = "tiny") {
    Environment env{id, "alice", std::move(flavor), domain::Status::Enqueued, {}, std::move(allocation)};
    repo.Create(env);
    return env;
  }
  std::string Stored(std::int64_t id) { return std::string(repo.Get(id).value.Status.Text()); }

  fakes::FakeRepository repo;
  ScriptedSwarm* swarm;
  std::unique_ptr<Swarm> manager;
};

TEST(SwarmStatusOf, TaskStatesMapToStatuses) {
  Fixture f;
  const std::pair<const char*, const char*> table[] = {
      {"new", "creating"},      {"pending", "creating"}, {"starting", "creating"}, {"running", "running"},
      {"remove", "deleting"},   {"complete", "killed"},  {"rejected", "killed"},   {"orphaned", "killed"},
      {"something-new", ""}};
  for (const auto& [state, status] : table) {
    // The second task is running in each row, so a result other than "running" shows that the
    // first task listed decides.
    f.swarm->tasks = {{"t1", state, {}}, {"t0", "running", {}}};
    EXPECT_EQ(fakes::Told(f.manager->StatusOf(42)), status) << state;
  }
  f.swarm->tasks.clear();
  // No task at all counts as ended.
  EXPECT_EQ(fakes::Told(f.manager->StatusOf(42)), "killed");
  LogCapture log;
  f.swarm->tasks_err = Error("connection refused");
  // A failed listing says nothing about the environment, so no status comes out, and in particular
  // not "killed": a daemon that is briefly away must not end running environments.
  EXPECT_EQ(fakes::Told(f.manager->StatusOf(42)), "");
  EXPECT_TRUE(log.Has("ERROR", "failed to list tasks"));
}

// The check the portal makes when an environment's service stops answering.
TEST(SwarmCurrentStatus, RunnableTasksRunAMissingServiceOrDeadTasksAreKilled) {
  const std::map<std::string, std::string> mine = {{"tessivar.instance", "mine"}};
  const std::map<std::string, std::string> theirs = {{"tessivar.instance", "theirs"}};
  {
    SCOPED_TRACE("the service's own count");
    Fixture f("tcp://127.0.0.1:2376", nullptr, "mine");
    f.swarm->AddService(42, "svc-42", mine);
    EXPECT_EQ(fakes::Told(f.manager->CurrentStatus(42)), "running");
    // The running count in the service listing settles the answer, which saves the second call for
    // the tasks.
    EXPECT_EQ(f.swarm->task_listings, 0);
    EXPECT_EQ(fakes::Told(f.manager->CurrentStatus(43)), "killed");  // no service at all
  }
  // Each row has a service that reports zero running tasks, so the tasks decide. One that is still
  // on its way to running counts as running, because the swarm is replacing the failed one. A
  // state outside the table gives no answer, even with a failed task beside it.
  struct Case {
    const char* name;
    std::vector<engine::Task> tasks;
    const char* status;
  } cases[] = {
      {"restarting after a crash", {{"t2", "starting", mine}, {"t1", "failed", mine}}, "running"},
      {"running, without the count", {{"t1", "running", {}}}, "running"},
      {"every task over", {{"t2", "shutdown", mine}, {"t1", "failed", mine}}, "killed"},
      {"no task", {}, "killed"},
      {"only another portal's task runs", {{"t9", "running", theirs}, {"t1", "complete", mine}}, "killed"},
      {"a state outside the table", {{"t2", "something-new", mine}, {"t1", "failed", mine}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("tcp://127.0.0.1:2376", nullptr, "mine");
    f.swarm->polls_to_run = -1;  // the service reports no running task
    f.swarm->AddService(42, "svc-42", mine);
    f.swarm->tasks = c.tasks;
    EXPECT_EQ(fakes::Told(f.manager->CurrentStatus(42)), c.status);
    EXPECT_EQ(f.swarm->task_listings, 1);
  }
  {
    SCOPED_TRACE("only another portal's service");
    Fixture f("tcp://127.0.0.1:2376", nullptr, "mine");
    // The service has the right environment ID but another instance label, so for this portal it
    // does not exist.
    f.swarm->AddService(42, "svc-theirs", theirs);
    EXPECT_EQ(fakes::Told(f.manager->CurrentStatus(42)), "killed");
  }
  for (bool services_fail : {true, false}) {
    SCOPED_TRACE(services_fail ? "service listing fails" : "task listing fails");
    Fixture f;
    // Without a count in the service listing the manager has to go on to the tasks, which is what
    // brings the second round to its failing call.
    f.swarm->with_status = false;
    f.swarm->AddService(42, "svc-42");
    (services_fail ? f.swarm->list_err : f.swarm->tasks_err) = Error("connection refused");
    LogCapture log;
    EXPECT_EQ(fakes::Told(f.manager->CurrentStatus(42)), "");
    EXPECT_TRUE(log.Has("WARN", services_fail ? "failed to list swarm services" : "failed to list swarm tasks",
                        "tessivar_id=42"));
  }
}

// This portal is "mine"; another portal ("theirs") runs services with the same IDs on the swarm.
TEST(SwarmInstances, ServicesGetTheSecretAndTheLabelAndAnotherPortalsAreLeftAlone) {
  secrets::Key key;
  key.bytes.fill(5);
  // The manager gets a pointer to this object, so it is declared before the fixture and outlives
  // it.
  const secrets::EnvironmentSecrets secrets(key);
  Fixture f("tcp://127.0.0.1:2376", &secrets, "mine");
  const std::map<std::string, std::string> theirs{{"tessivar.id", "42"}, {"tessivar.instance", "theirs"}};
  // Both portals use ID 42, so each listing by that label returns this service beside the
  // manager's own.
  f.swarm->AddService(42, "their-42", theirs);
  LogCapture log;
  const Environment env = f.Enqueued(42);
  f.manager->Create(env, f.repo);
  f.manager->Drain();
  ASSERT_EQ(f.swarm->specs.size(), 1u);
  const auto& spec = f.swarm->specs[0];
  // The token is computed again from the same environment and key, so the test needs no literal
  // secret.
  EXPECT_EQ(spec.Env, std::vector<std::string>{"JUPYTER_TOKEN=" + secrets.Secret(env)});
  EXPECT_EQ(spec.Labels.at("tessivar.instance"), "mine");
  // Services and tasks are listed separately, and a task carries the container's labels. Both sets
  // need the instance label, or one of the two listings could not be told apart.
  EXPECT_EQ(spec.ContainerLabels.at("tessivar.instance"), "mine");
  // The secret goes into the service's environment and must not appear in any captured log line.
  EXPECT_EQ(log.Text().find(secrets.Secret(env)), std::string::npos);

  // Their service is neither found nor removed; it is named in the log once.
  EXPECT_EQ(f.Stored(42), "running");
  auto lookup = f.manager->getService(42);
  EXPECT_TRUE(lookup.found);
  // Two services match the ID, yet no duplicate is reported: the other portal's is filtered out
  // before the matches are counted.
  EXPECT_FALSE(lookup.err);
  EXPECT_EQ(lookup.service.ID, "svc1");
  f.manager->Remove(env, f.repo);
  EXPECT_EQ(f.swarm->removed, std::vector<std::string>{"svc1"});
  const std::string text = log.Text();
  const auto first = text.find("service of another portal instance left alone");
  EXPECT_NE(first, std::string::npos);
  // The creation's poll, getService and Remove each listed that service, and the second search
  // still finds no further line about it.
  EXPECT_EQ(text.find("service of another portal instance left alone", first + 1), std::string::npos);
  EXPECT_TRUE(log.Has("INFO", "service of another portal instance left alone", "service_id=their-42"));

  // Tasks: theirs do not count; one without the label (from before instances) does.
  f.swarm->tasks = {{"t1", "running", theirs}};
  EXPECT_EQ(fakes::Told(f.manager->StatusOf(42)), "killed");
  f.swarm->tasks.push_back({"t2", "starting", {{"tessivar.id", "42"}}});
  // The other portal's running task comes first in the list and is passed over, so the starting
  // one decides.
  EXPECT_EQ(fakes::Told(f.manager->StatusOf(42)), "creating");
}

TEST(SwarmResources, NodeTotalsTruncatedPerNodeAndZerosWhenTheListingFails) {
  Fixture f;
  f.swarm->nodes = {{1500000000, 2500000000, 0}, {4000000000, 8000000000, 2}, {4000000000, 999999999, 0}};
  auto total = f.manager->GetTotalResources();
  // Each node is cut down to whole CPUs before adding: 1.5, 4 and 4 give 1 + 4 + 4 = 9.
  EXPECT_EQ(total.CPUs, 9);
  // Memory is cut to whole decimal gigabytes in the same way: 2 + 8 + 0 = 10. Adding first would
  // give 11.499999999 and then 11, so this line is the one that pins down the order.
  EXPECT_EQ(total.Memory, 10);
  EXPECT_EQ(total.GPUs, 2);
  LogCapture log;
  f.swarm->nodes_err = Error("connection refused");
  total = f.manager->GetTotalResources();  // logged, the process goes on
  EXPECT_EQ(total.CPUs, 0);
  EXPECT_TRUE(log.Has("ERROR", "failed to list nodes"));
}

TEST(SwarmGetService, DuplicatesGiveTheFirstAndTheError) {
  Fixture f;
  EXPECT_FALSE(f.manager->getService(42).found);
  f.swarm->AddService(42, "first");
  f.swarm->AddService(42, "second");
  auto lookup = f.manager->getService(42);
  // A duplicate sets both found and err, so callers can go on with the first service and still log
  // the problem. A failed listing below sets err alone.
  EXPECT_TRUE(lookup.found);
  EXPECT_EQ(lookup.service.ID, "first");
  EXPECT_EQ(lookup.err.text(), "found mulitple services with the same tessivar id 42");
  f.swarm->list_err = Error("daemon away");
  lookup = f.manager->getService(42);
  EXPECT_FALSE(lookup.found);
  EXPECT_EQ(lookup.err.text(), "daemon away");
}

TEST(SwarmCreate, RunsAtTheFirstPollRoutesAndStoresRunning) {
  Fixture f;
  LogCapture log;
  f.manager->Create(f.Enqueued(42), f.repo);
  // The wait for the task runs on the pool, so the store, the log and the route are settled only
  // once Drain returns.
  f.manager->Drain();
  EXPECT_EQ(f.Stored(42), "running");
  ASSERT_EQ(f.swarm->specs.size(), 1u);
  EXPECT_EQ(f.swarm->specs[0].Constraints, std::vector<std::string>{"node.role==worker"});
  auto route = f.manager->Route(42);
  ASSERT_FALSE(route.err);
  // The route joins the host of the daemon's address with the port the service publishes; the
  // daemon's own port plays no part.
  EXPECT_EQ(route.value.URL(), "http://127.0.0.1:30001");
  EXPECT_TRUE(log.Has("INFO", "started creation of environment", "user=alice"));
  EXPECT_TRUE(log.Has("INFO", "initiated swarm service creation", "service_id=svc1 tessivar_id=42"));
  EXPECT_TRUE(log.Has("INFO", "swarm service is now running", "wait_time_seconds=0"));
  EXPECT_TRUE(log.Has("INFO", "swarm service is now up and running", "endpoint=127.0.0.1:30001"));
}

TEST(SwarmCreate, ANameTheEngineDrewTwiceIsDrawnAgain) {
  // Each row gives the refusals, the final status and the attempts. Three attempts are the limit:
  // two refusals still end in a running service with the third, while three use them all up and
  // leave the record at "creating".
  for (auto [conflicts, stored, creations] : {std::tuple{1, "running", 2}, {2, "running", 3}, {3, "creating", 3}}) {
    Fixture f;
    f.swarm->name_conflicts = conflicts;
    LogCapture log;
    f.manager->Create(f.Enqueued(7), f.repo);
    f.manager->Drain();
    EXPECT_EQ(f.Stored(7), stored) << conflicts << " conflicts";
    EXPECT_EQ(f.swarm->creations, creations) << conflicts << " conflicts";
    EXPECT_EQ(f.swarm->specs.size(), conflicts < 3 ? 1u : 0u) << "one service made, or none";
    EXPECT_TRUE(log.Has("WARN", "the swarm drew a service name already taken; creating again", "id=7")) << log.Text();
    // The error is logged only when the attempts are used up; a refusal that is followed by a
    // success stays a warning.
    EXPECT_EQ(log.Has("ERROR", "failed to create swarm service"), conflicts == 3) << log.Text();
  }
}

TEST(SwarmCreate, WaitsPollByPollAndCountsThem) {
  Fixture f;
  f.swarm->polls_to_run = 3;
  LogCapture log;
  f.manager->Create(f.Enqueued(1), f.repo);
  f.manager->Drain();
  EXPECT_EQ(f.Stored(1), "running");
  // The field counts polls, not measured time: three polls of 2 ms are logged as 3.
  EXPECT_TRUE(log.Has("INFO", "swarm service is now running", "wait_time_seconds=3"));
}

// Whatever goes wrong after the creation is taken up, the record stays at "creating" and no
// success is logged. This covers a lookup that fails before the swarm is asked, a refused
// creation, and a service that does not become reachable within its polls.
TEST(SwarmCreate, FailuresLeaveTheRecordCreatingWithoutARoute) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string flavor, allocation;
    const char* level;
    const char* message;
  };
  const Case cases[] = {
      {"never running", [](Fixture& f) { f.swarm->polls_to_run = -1; }, "jupyter/scipy", "tiny", "ERROR",
       "failed to get endpoint for swarm service"},
      {"no status counts", [](Fixture& f) { f.swarm->with_status = false; }, "jupyter/scipy", "tiny", "ERROR",
       "failed to get endpoint for swarm service"},
      {"nothing published", [](Fixture& f) { f.swarm->publish = false; }, "jupyter/scipy", "tiny", "ERROR",
       "failed to get endpoint for swarm service"},
      {"create refused", [](Fixture& f) { f.swarm->create_err = Error("no such image"); }, "jupyter/scipy", "tiny",
       "ERROR", "failed to create swarm service"},
      {"unknown flavor", [](Fixture&) {}, "gone/flavor", "tiny", "ERROR", "missing environment flavor"},
      {"unknown allocation", [](Fixture&) {}, "jupyter/scipy", "huge", "ERROR", "missing environment allocation"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.arrange(f);
    LogCapture log;
    f.manager->Create(f.Enqueued(5, c.flavor, c.allocation), f.repo);
    f.manager->Drain();
    EXPECT_EQ(f.Stored(5), "creating") << c.name;
    EXPECT_TRUE(log.Has(c.level, c.message)) << c.name << "\n" << log.Text();
    EXPECT_FALSE(log.Has("INFO", "swarm service is now up and running")) << c.name;
    f.swarm->Forget(5);  // the route must come from Create, not from a rebuild
    EXPECT_TRUE(f.manager->Route(5).err) << c.name;
  }
}

TEST(SwarmCreate, ServiceRemovedWhileWaitingStopsTheWait) {
  Fixture f;
  f.swarm->polls_to_run = -1;
  LogCapture log;
  f.manager->Create(f.Enqueued(8), f.repo);
  // This relies on Create having made the service by the time it returns, with just the waiting
  // left to the pool. The next poll then finds nothing and ends the wait, before the polls run
  // out.
  f.swarm->Forget(8);
  f.manager->Drain();
  EXPECT_TRUE(log.Has("ERROR", "couldn't find any environment with id", "id=8"));
  EXPECT_EQ(f.Stored(8), "creating");
}

// A deletion that comes while the launch is under way wins, whenever it comes: no "running" over
// it, no route, and no service left behind, also when the removal's task listed the services
// before the launch's service existed.
TEST(SwarmCreate, GivesWayToADeletionWhereverItComes) {
  for (bool during_create : {true, false}) {
    SCOPED_TRACE(during_create ? "while the service is being created" : "as its task starts running");
    Fixture f;
    const Environment env = f.Enqueued(8);
    const Environment expunged{8, "alice", "jupyter/scipy", "expunged", {}, "tiny"};
    // This is called from inside the scripted swarm, at the point in the launch that the round is
    // about. In the first round Remove runs while the creation is still in progress and so lists
    // no service; in the second only the record changes, and the test calls Remove itself further
    // down.
    std::function<void()> deletion = [&] {
      f.repo.Update(expunged);  // the web front's part
      if (during_create) f.manager->Remove(expunged, f.repo);
    };
    // The hooks run at each call, but the deletion has to happen a single time. Otherwise a later
    // listing, such as the one in Remove, would write "expunged" again.
    std::once_flag once;
    (during_create ? f.swarm->before_create : f.swarm->before_list) = [&] { std::call_once(once, deletion); };
    LogCapture log;
    f.manager->Create(env, f.repo);
    f.manager->Drain();
    if (during_create) {
      // The removal found nothing yet; the launch removes the service it made.
      EXPECT_EQ(f.swarm->removed, std::vector<std::string>{"svc1"});
      EXPECT_EQ(f.Stored(8), "killed");
    } else {
      EXPECT_EQ(f.Stored(8), "expunged");  // the removal queued behind takes it from here
      f.manager->Remove(expunged, f.repo);
      EXPECT_EQ(f.swarm->removed, std::vector<std::string>{"svc1"});
      EXPECT_EQ(f.Stored(8), "killed");
    }
    EXPECT_TRUE(log.Has("INFO", "environment deleted while being created, creation status not written", "id=8"));
    EXPECT_FALSE(log.Has("INFO", "swarm service is now up and running"));
    // Route below starts a rebuild that lists services on a pool thread, possibly after the locals
    // the hook refers to are gone, so the hook is taken off first.
    f.swarm->before_list = nullptr;
    f.manager->Drain();
    // A registered route would have been returned here; this answer shows that the launch left
    // none behind.
    EXPECT_EQ(f.manager->Route(8).err.text(), "route for environment id 8 is being rebuilt");
  }
}

TEST(SwarmCreate, DuplicateLabelsAreLoggedAtEachPollAndTheFirstIsUsed) {
  Fixture f;
  f.swarm->AddService(9, "older");  // Create adds a second one with the same label
  LogCapture log;
  f.manager->Create(f.Enqueued(9), f.repo);
  f.manager->Drain();
  EXPECT_TRUE(log.Has("ERROR", "failed to list services", "error=\"found mulitple services with the same tessivar id 9\""));
  EXPECT_EQ(f.Stored(9), "running");
  // The line carries svc1, the ID the creation returned, although the older service comes first in
  // the listing.
  EXPECT_TRUE(log.Has("INFO", "swarm service is now up and running", "service_id=svc1 tessivar_id=9"));
}

TEST(SwarmRemove, RemovesTheServiceOrWritesOffOneThatIsGone) {
  Fixture f;
  f.swarm->AddService(3, "svc-3");
  Environment env{3, "alice", "jupyter/scipy", "expunged", {}, "tiny"};
  f.repo.Create(env);
  LogCapture log;
  f.manager->Remove(env, f.repo);
  EXPECT_EQ(f.swarm->removed, std::vector<std::string>{"svc-3"});
  EXPECT_EQ(f.Stored(3), "killed");
  EXPECT_TRUE(log.Has("INFO", "removing swarm service", "service_id=svc-3 tessivar_id=3"));

  f.manager->Remove(env, f.repo);  // gone now: warned, then "killed" like the Docker back end
  EXPECT_TRUE(log.Has("WARN", "couldn't find any swarm service with tessivar id", "service_id=\"\" tessivar_id=3"));
  EXPECT_EQ(f.Stored(3), "killed");
  // The second Remove found no service and so sent no removal to the swarm.
  EXPECT_EQ(f.swarm->removed.size(), 1u);
}

// The record may say "killed" only once the service is known to be gone. If the removal is refused
// or the listing fails, that is not known, and the record stays at "deleting".
TEST(SwarmRemove, RefusedRemovalOrFailedListingLeavesDeleting) {
  for (bool listing_fails : {false, true}) {
    Fixture f;
    f.swarm->AddService(4, "svc-4");
    (listing_fails ? f.swarm->list_err : f.swarm->remove_err) = Error("daemon away");
    Environment env{4, "alice", "jupyter/scipy", "expunged", {}, "tiny"};
    f.repo.Create(env);
    LogCapture log;
    f.manager->Remove(env, f.repo);
    EXPECT_EQ(f.Stored(4), "deleting") << listing_fails;
    EXPECT_TRUE(log.Has("ERROR", listing_fails ? "failed to list swarm services" : "failed to remove swarm service"));
  }
}

// The route goes with the environment, also when the service could not be removed: nothing is
// relayed to a target the portal no longer vouches for.
TEST(SwarmRemove, DropsTheRoute) {
  for (bool removal_refused : {false, true}) {
    SCOPED_TRACE(removal_refused ? "removal refused" : "removed");
    Fixture f;
    f.swarm->AddService(3, "svc-3");
    if (removal_refused) f.swarm->remove_err = Error("daemon away");
    // The route is put straight into the table, so the test needs no launch. Its address differs
    // from the fixture's daemon host, so it cannot be mistaken for a rebuilt one.
    f.manager->registerRoute(3, {"http", "192.0.2.10", "30001"});
    ASSERT_FALSE(f.manager->Route(3).err);
    Environment env{3, "alice", "jupyter/scipy", "expunged", {}, "tiny"};
    f.repo.Create(env);
    LogCapture log;
    f.manager->Remove(env, f.repo);
    // This call finds the table empty and also starts a rebuild, whose outcome the calls after
    // Drain see.
    EXPECT_EQ(f.manager->Route(3).err.text(), "route for environment id 3 is being rebuilt");
    f.manager->Drain();
    if (!removal_refused) {
      // The rebuild found no service, and its error is kept for the requests that follow; the
      // fixture's retry time of one hour keeps another attempt from starting.
      EXPECT_EQ(f.manager->Route(3).err.text(), "couldn't find any swarm service to register route for id=3");
    } else {
      // The service is still there: a request rebuilds the route, and says so.
      EXPECT_FALSE(f.manager->Route(3).err);
      EXPECT_TRUE(log.Has("INFO", "successfully re-registered route for environment", "id=3"));
    }
  }
}

TEST(SwarmRoute, RebuiltOnceOnDemandThenServedFromTheTable) {
  Fixture f("tcp://192.0.2.10:2376");
  f.swarm->AddService(42, "svc-42");
  LogCapture log;
  // The request that misses is answered at once; the rebuild runs on the task pool. The answer
  // says so in a way the relay can tell from a route that does not exist.
  const Error miss = f.manager->Route(42).err;
  EXPECT_EQ(miss.text(), "route for environment id 42 is being rebuilt");
  EXPECT_TRUE(miss.Is(RouteBeingRebuilt()));
  f.manager->Drain();
  auto route = f.manager->Route(42);
  ASSERT_FALSE(route.err) << route.err.text();
  EXPECT_EQ(route.value.URL(), "http://192.0.2.10:30001");
  EXPECT_TRUE(log.Has("INFO", "couldn't find any registered route for environment, trying to fetch and register a current one", "id=42"));
  EXPECT_TRUE(log.Has("INFO", "successfully re-registered route for environment", "endpoint=192.0.2.10:30001"));
  const int listings = f.swarm->listings;
  EXPECT_FALSE(f.manager->Route(42).err);
  // An unchanged count shows that the second request was served from the table without asking the
  // swarm.
  EXPECT_EQ(f.swarm->listings, listings);
}

TEST(SwarmRoute, ErrorsWhenNothingCanBeRebuilt) {
  Fixture f;
  // RebuildRoute does the lookup within the call and returns its result, whereas Route answers a
  // miss at once and leaves the work to the pool.
  auto none = f.manager->RebuildRoute(7);
  EXPECT_EQ(none.err.text(), "couldn't find any swarm service to register route for id=7");
  f.swarm->publish = false;
  f.swarm->AddService(7, "svc-7");
  LogCapture log;
  auto unpublished = f.manager->RebuildRoute(7);
  EXPECT_EQ(unpublished.err.text(), "service has no endpoint ports mapping service_id=svc-7");
  EXPECT_TRUE(log.Has("ERROR", "failed to get endpoint for service", "service_id=svc-7 tessivar_id=7"));

  // A malformed host does not stop the manager from being built; it surfaces when an endpoint is
  // first worked out from it.
  Fixture bad("not a url");
  bad.swarm->AddService(7, "svc-7");
  EXPECT_TRUE(bad.manager->RebuildRoute(7).err);
  EXPECT_TRUE(log.Has("ERROR", "swarm client is configured with a malformed daemon host"));
}

// A page's many requests that miss at once start one rebuild; the others are told so at debug
// level, and a failed rebuild answers the requests after it until its retry time.
TEST(SwarmRoute, MissesDuringARebuildShareIt) {
  Fixture f;
  f.swarm->AddService(9, "svc-9");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The rebuild is held in its listing until the promise is kept, so all five requests are sure to
  // arrive while it is under way. The shared future is copied into the hook for the pool thread to
  // wait on.
  f.swarm->before_list = [released] { released.wait(); };
  LogCapture log(log::Level::Debug);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.manager->Route(9).err.text(), "route for environment id 9 is being rebuilt");
  // This has to come before Drain, which would otherwise wait for a rebuild that cannot finish.
  release.set_value();
  f.manager->Drain();
  EXPECT_FALSE(f.manager->Route(9).err);
  // Five misses led to a single listing.
  EXPECT_EQ(f.swarm->listings, 1);
  EXPECT_TRUE(log.Has("DEBUG", "route for environment not rebuilt yet", "id=9"));
  std::size_t misses = 0;
  for (const auto& line : log.Lines()) misses += line.find("couldn't find any registered route") != std::string::npos;
  EXPECT_EQ(misses, 1u);

  f.swarm->before_list = nullptr;
  f.swarm->Forget(9);
  EXPECT_EQ(f.manager->Route(10).err.text(), "route for environment id 10 is being rebuilt");
  f.manager->Drain();
  for (int i = 0; i < 3; ++i) {
    const Error gone = f.manager->Route(10).err;
    EXPECT_EQ(gone.text(), "couldn't find any swarm service to register route for id=10");
    EXPECT_FALSE(gone.Is(RouteBeingRebuilt()));
  }
  // One listing for environment 9 and one for 10: the three requests after the failure were
  // answered with the stored error.
  EXPECT_EQ(f.swarm->listings, 2);
  // The next rebuild of the same environment, once its retry time has come, is a debug line.
  EXPECT_FALSE(log.Has("DEBUG", "couldn't find any registered route for environment, trying to fetch and register a current one", "id=10"));
  (void)f.manager->RebuildRoute(10);
  EXPECT_TRUE(log.Has("DEBUG", "couldn't find any registered route for environment, trying to fetch and register a current one", "id=10"));
}

// Start-up synchronisation asks for every record's status before the first request: the routes of
// services that run are there from the start.
TEST(SwarmStatusOf, RebuildsTheRouteOfAServiceThatRuns) {
  Fixture f("tcp://192.0.2.10:2376");
  f.swarm->AddService(4, "svc-4");
  f.swarm->tasks = {{"t1", "running", {}}};
  EXPECT_EQ(fakes::Told(f.manager->StatusOf(4)), "running");
  // No Drain is needed here, so StatusOf must have registered the route before it returned.
  auto route = f.manager->Route(4);
  ASSERT_FALSE(route.err) << route.err.text();
  EXPECT_EQ(route.value.URL(), "http://192.0.2.10:30001");
  const int listings = f.swarm->listings;
  f.swarm->tasks = {{"t1", "complete", {}}};
  EXPECT_EQ(fakes::Told(f.manager->StatusOf(5)), "killed");
  EXPECT_EQ(f.swarm->listings, listings);  // nothing to route to: no lookup
}

TEST(SwarmHost, OnlyAddressesReachedOverTLS) {
  // An accepted host gives an empty Error, which tests as false.
  for (const char* host : {"tcp://192.0.2.10:2376", "https://manager.example.org:2376"}) {
    EXPECT_FALSE(CheckDaemonHost(host)) << host;
  }
  for (const char* host : {"unix:///var/run/docker.sock", "ssh://admin@manager.example.org", "http://192.0.2.10:2375",
                           "192.0.2.10:2376", ""}) {
    EXPECT_EQ(CheckDaemonHost(host).text(), "swarm host \"" + std::string(host) +
                                                "\" is not a tcp:// or https:// address; the swarm is reached over "
                                                "mutual TLS only")
        << host;
  }
  const auto options = ClientOptions("tcp://192.0.2.10:2376", "ca.pem", "cert.pem", "key.pem", Settings{});
  EXPECT_EQ(options.request_timeout, std::chrono::seconds(30));
  EXPECT_TRUE(options.tls);
  EXPECT_EQ(options.tls_files.ca, "ca.pem");
  // Keeping as many idle connections as there are task threads allows each thread to find one
  // open.
  EXPECT_EQ(options.max_idle, Settings{}.threads);
}

TEST(SwarmEndpoint, HostNameOfTheDaemonAddress) {
  engine::Service service{"s", 1, 1, {{8888, 30001}}, {}};
  struct Case {
    const char* daemon;
    const char* host;  // as the relay connects to it: an IPv6 literal without brackets
    const char* text;  // as log lines show it
  } table[] = {
      {"tcp://192.0.2.10:2376", "192.0.2.10", "192.0.2.10:30001"},
      {"tcp://manager.example.org:2376", "manager.example.org", "manager.example.org:30001"},
      {"tcp://[2001:db8::1]:2376", "2001:db8::1", "[2001:db8::1]:30001"},
  };
  for (const auto& c : table) {
    Swarm s(c.daemon, std::make_unique<ScriptedSwarm>(), Fast());
    auto endpoint = s.getEndpoint(service);
    ASSERT_FALSE(endpoint.err) << c.daemon << " " << endpoint.err.text();
    // Brackets belong to the written form only. A connection needs the bare IPv6 address, while
    // text without them would run the address and the port together.
    EXPECT_EQ(endpoint.value.host, c.host);
    EXPECT_EQ(endpoint.value.port, 30001u);
    EXPECT_EQ(endpoint.value.Text(), c.text);
  }
  // The route a rebuild registers for an IPv6 daemon host: the relay gets the bare address.
  Fixture f("tcp://[2001:db8::1]:2376");
  f.swarm->AddService(5, "svc-5");
  auto route = f.manager->RebuildRoute(5);
  ASSERT_FALSE(route.err) << route.err.text();
  EXPECT_EQ(route.value.host, "2001:db8::1");
  // A route holds its port as text, unlike the endpoint above, where it is a number.
  EXPECT_EQ(route.value.port, "30001");
}

// A record that is already "creating" asks for no work, so Handle logs it with its ID and status
// and makes no service.
TEST(SwarmHandle, OtherStatusesAreLoggedAndIgnored) {
  Fixture f;
  LogCapture log;
  Environment env{6, "alice", "jupyter/scipy", "creating", {}, "tiny"};
  f.manager->Handle(env, f.repo);
  EXPECT_TRUE(log.Has("ERROR", "swarm manager haven't implemented handling of received environment status",
                      "id=6 status=creating"));
  EXPECT_TRUE(f.swarm->specs.empty());
}

// Linux keeps one directory per thread under /proc/self/task, so counting the entries whose names
// do not start with a dot gives the threads of this process. The result is 0 if the directory
// cannot be opened.
std::size_t Threads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(SwarmHandleLater, TwoHundredCreationsAtOnceTakeNoThreadEach) {
  Fixture f;
  f.swarm->polls_to_run = 3;
  LogCapture log;
  // Taken after the fixture is built, so the pool's threads are already in the count and only what
  // the launches add shows up later.
  const std::size_t before = Threads();
  // What Poll does with each dequeued record.
  for (std::int64_t id = 1; id <= 200; ++id) f.manager->HandleLater(f.Enqueued(id), f.repo);
  std::size_t most = 0;
  std::atomic<bool> done{false};
  // Drain blocks until the work is done, so it gets its own thread and leaves this one free to
  // sample the thread count every millisecond.
  std::thread drain([&] {
    f.manager->Drain();
    done = true;
  });
  while (!done) {
    most = std::max(most, Threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  drain.join();
  for (const auto& env : f.repo.All()) EXPECT_EQ(env.Status.Text(), "running") << env.ID;
  EXPECT_EQ(f.swarm->specs.size(), 200u);
  // The pool's threads and the one that drains, nothing per environment.
  EXPECT_LE(most, before + 1);
}

// What the service's newest task says reaches the launch's progress; a rejected task ends the wait.
class Reports final : public ProgressSink {
 public:
  void Report(const domain::Environment&, Progress p) override {
    // Reports can come from pool threads as well as from the thread that calls the manager.
    std::lock_guard lock(mu);
    list.push_back(std::move(p));
  }
  std::mutex mu;
  std::vector<Progress> list;
};

TEST(SwarmProgress, TaskStatesInPlainWords) {
  using engine::Task;
  // Builds a task from its state, message, error, exit code and creation time. The time is what
  // ranks tasks by age in the table below, where the newest is first in one row and last in
  // others.
  auto task = [](std::string state, std::string message, std::string err, std::int64_t code, std::string at) {
    Task t;
    t.State = std::move(state);
    t.Message = std::move(message);
    t.Err = std::move(err);
    t.ExitCode = code;
    t.CreatedAt = std::move(at);
    return t;
  };
  struct Case {
    std::vector<Task> tasks;
    // An empty phase means that the tasks give nothing to report, as when one is running or there
    // are none.
    std::optional<Phase> phase;
    Cause cause;
    std::string detail;
  };
  const Case cases[] = {
      {{task("pending", "pending task scheduling", "no suitable node (insufficient resources on 1 node)", 0, "1")},
       Phase::Waiting, Cause::None, "Waiting for a node with room: no suitable node (insufficient resources on 1 node)."},
      {{task("preparing", "preparing", "", 0, "1")}, Phase::Submitted, Cause::None, "On a node, being prepared: preparing."},
      // The newest task counts: an older one that was rejected has been replaced.
      {{task("rejected", "preparing", "No such image: nope:1", 0, "2024-01-01T00:00:02Z"),
        task("pending", "pending task scheduling", "", 0, "2024-01-01T00:00:01Z")},
       Phase::Failed, Cause::TaskRejected, "The swarm rejected the task: No such image: nope:1"},
      {{task("failed", "started", "task: non-zero exit (3)", 3, "1")}, Phase::Failed, Cause::ExitedBeforeServing,
       "The environment exited with code 3 before its server answered. task: non-zero exit (3)"},
      // A rejection is replaced by a new task after the restart delay: it still decides the launch.
      {{task("rejected", "preparing", "No such image: nope:1", 0, "2024-01-01T00:00:01Z"),
        task("assigned", "assigned", "", 0, "2024-01-01T00:00:06Z")},
       Phase::Failed, Cause::TaskRejected, "The swarm rejected the task: No such image: nope:1"},
      // Unless one runs in the end.
      {{task("rejected", "preparing", "No such image: nope:1", 0, "2024-01-01T00:00:01Z"),
        task("running", "started", "", 0, "2024-01-01T00:00:06Z")},
       std::nullopt, Cause::None, ""},
      {{task("running", "started", "", 0, "1")}, std::nullopt, Cause::None, ""},
      {{}, std::nullopt, Cause::None, ""},
  };
  for (const auto& c : cases) {
    auto p = TaskProgress(c.tasks);
    // A mismatch has to end the test here, because the lines below read both optionals.
    ASSERT_EQ(p.has_value(), c.phase.has_value()) << c.detail;
    if (!p) continue;
    EXPECT_EQ(p->phase, *c.phase);
    EXPECT_EQ(p->cause, c.cause);
    EXPECT_EQ(p->detail, c.detail);
  }
}

TEST(SwarmProgress, ARejectedTaskFailsTheLaunchAndARunningOneIsStarting) {
  Fixture rejected;
  Reports reports;
  // The sink is declared after the fixture and is destroyed before it, so the launch has to be
  // drained before the scope ends.
  rejected.manager->ReportProgressTo(reports);
  // The service itself does not report running, so without the rejection the launch would go on
  // through all its polls.
  rejected.swarm->polls_to_run = -1;
  engine::Task task;
  task.State = "rejected";
  task.Err = "No such image: nope:1";
  rejected.swarm->tasks = {task};
  LogCapture log;
  rejected.manager->Create(rejected.Enqueued(6), rejected.repo);
  rejected.manager->Drain();
  ASSERT_EQ(reports.list.size(), 2u);
  EXPECT_EQ(reports.list[0].phase, Phase::Submitted);
  EXPECT_EQ(reports.list[1].phase, Phase::Failed);
  EXPECT_EQ(reports.list[1].cause, Cause::TaskRejected);
  // A single task listing shows that the rejection ended the wait at the first poll.
  EXPECT_EQ(rejected.swarm->task_listings.load(), 1);  // no further waiting
  EXPECT_EQ(rejected.Stored(6), "creating");

  Fixture runs;
  Reports started;
  runs.manager->ReportProgressTo(started);
  runs.manager->Create(runs.Enqueued(7), runs.repo);
  runs.manager->Drain();
  ASSERT_EQ(started.list.size(), 2u);
  EXPECT_EQ(started.list[1].phase, Phase::Starting);
  // Its task fails later, while the server was still starting.
  task.State = "failed";
  task.Err = "task: non-zero exit (1)";
  task.ExitCode = 1;
  runs.swarm->tasks = {task};
  // The launch is over by now, so no poll would notice the failure. CheckStarting looks at the
  // tasks again for the stored environment and adds a third report.
  runs.manager->CheckStarting(runs.repo.Get(7).value);
  ASSERT_EQ(started.list.size(), 3u);
  EXPECT_EQ(started.list[2].cause, Cause::ExitedBeforeServing);
}

}  // namespace
}  // namespace tessivar::manager::swarm
