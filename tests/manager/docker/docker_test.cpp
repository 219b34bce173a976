// The manager's decisions on a scripted daemon: what it sends, what it writes to the store and what
// it logs on each failure. The real daemon checks the rest (tests/integration/docker).
#include "manager/docker/docker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <fstream>
#include <sstream>

#include "testing/told.hpp"
#include "support/log.hpp"
#include "testing/environment.hpp"
#include "testing/fake_repository.hpp"
#include "testing/list_queue.hpp"
#include "testing/log_capture.hpp"

namespace tessivar::manager::docker {
namespace {

using domain::Environment;
using fakes::Drained;
using tessivar::testing::Env;
using fakes::ListQueue;
using ::testing::HasSubstr;
using ::testing::Not;
using tessivar::testing::Logged;

// Records every call; each call's outcome can be set to fail.
class ScriptedAPI final : public engine::ContainerAPI {
 public:
  // Returned by ListContainers unless list_err is set. A test may fill it before the call or
  // change it midway from on_start.
  std::vector<engine::ContainerSummary> running;
  engine::PortMap published{{"8888/tcp", {{"127.0.0.1", "49153"}}}};
  // A default Error tests false and means success. Setting one makes the matching call return it,
  // and calls that are recorded are recorded before they fail, so a failed step still appears in
  // the list.
  Error list_err, create_err, start_err, inspect_err, kill_err, info_err;
  engine::SystemInfo info{2, 25217441792};

  std::vector<engine::ContainerConfig> created;
  // One entry per daemon call in the order made, with the container ID and signal where there is
  // one. Tests compare the whole list, so an extra, missing or reordered call fails them. Info
  // leaves no entry.
  std::vector<std::string> calls;

  Result<std::vector<engine::ContainerSummary>> ListContainers() override {
    calls.push_back("list");
    // A failing list hands back no containers beside the error, so the scripted ones cannot leak
    // into a case where the daemon is supposed to be unreachable.
    return {list_err ? std::vector<engine::ContainerSummary>{} : running, list_err};
  }
  Result<std::string> CreateContainer(const engine::ContainerConfig& config) override {
    calls.push_back("create");
    created.push_back(config);
    return {create_err ? "" : "c0ffee", create_err};
  }
  Error StartContainer(std::string_view id) override {
    calls.push_back("start " + std::string(id));
    // Runs after the call is recorded and before the result is returned, so a test can change the
    // store or the container list between creation and the inspection that follows the start.
    if (on_start) on_start();
    return start_err;
  }
  std::function<void()> on_start;  // runs while the container starts
  Result<engine::ContainerInspect> InspectContainer(std::string_view id) override {
    calls.push_back("inspect " + std::string(id));
    return {{std::string(id), inspect_err ? engine::PortMap{} : published}, inspect_err};
  }
  Error KillContainer(std::string_view id, std::string_view signal) override {
    calls.push_back("kill " + std::string(id) + " " + std::string(signal));
    return kill_err;
  }
  Result<engine::SystemInfo> Info() override { return {info_err ? engine::SystemInfo{} : info, info_err}; }
};

// Builds a list entry with the two labels that mark a managed container. The ID label is passed as
// text so that a test can supply one that is not a number, and each public port becomes its own
// entry for container port 8888.
engine::ContainerSummary Labelled(std::string id, std::string label, std::vector<std::uint16_t> public_ports) {
  engine::ContainerSummary c;
  c.ID = std::move(id);
  c.Labels = {{"tessivar", "true"}, {"tessivar.id", std::move(label)}};
  for (auto p : public_ports) c.Ports.push_back({"127.0.0.1", 8888, p, "tcp"});
  return c;
}

// A manager on a scripted daemon with an empty store. The manager owns the daemon object; `api` is
// only a view of it and is valid as long as `docker` lives.
struct Fixture {
  explicit Fixture(bool local = true, std::string remote = "127.0.0.1") {
    auto owned = std::make_unique<ScriptedAPI>();
    // The raw pointer has to be taken before the move below, which leaves `owned` empty.
    api = owned.get();
    docker = std::make_unique<Docker>(remote, local, std::move(owned));
  }
  ScriptedAPI* api;
  std::unique_ptr<Docker> docker;
  fakes::FakeRepository repo;

  // Status as the store has it. The manager's own view is read separately through
  // docker->StatusOf, and several tests check that the two agree.
  std::string Stored(std::int64_t id) { return std::string(repo.Get(id).value.Status.Text()); }
};

// The rebuild meets three kinds of container: one without labels, which is passed over; one with a
// port, which gets a route; and one without a port, which is known but has no route.
TEST(DockerInitialize, RebuildsFromLabelledRunningContainers) {
  Fixture f;
  f.repo.Create(Env(3, "anonymous", "running"));
  f.repo.Create(Env(4, "anonymous", "expunged"));
  engine::ContainerSummary plain;
  plain.ID = "other";
  plain.Ports.push_back({"0.0.0.0", 80, 8080, "tcp"});
  // Container a3 lists public port 0 before 49160. Zero means not published, so the route must
  // skip it and use 49160. Container a4 has no ports at all.
  f.api->running = {plain, Labelled("a3", "3", {0, 49160}), Labelled("a4", "4", {})};

  std::string log = Logged([&] { ASSERT_FALSE(f.docker->initialize(f.repo)); });
  EXPECT_EQ(fakes::Told(f.docker->StatusOf(3)), "running");
  EXPECT_EQ(fakes::Told(f.docker->StatusOf(4)), "expunged");  // known, so a deletion still reaches it
  EXPECT_EQ(fakes::Told(f.docker->StatusOf(5)), "");
  // The first published port of the container.
  EXPECT_EQ(f.docker->Route(3).value.URL(), "http://127.0.0.1:49160");
  auto none = f.docker->Route(4);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.text(), "route for environment id 4 not found");
  EXPECT_THAT(log, HasSubstr("container publishes no port, no route registered id=4 container=a4"));
}

// Each case breaks one thing and expects initialize to return an error that names it, rather than
// carry on with a partial picture of what is running.
TEST(DockerInitialize, FailsOnWhatStartUpCannotRecoverFrom) {
  struct Case {
    const char* name;
    std::string label;
    bool stored;
    bool list_fails;
    std::string error;
  };
  const Case cases[] = {
      {"label not a number", "abc", true, false, "problem reading label tessivar.id=\"abc\", not a decimal integer"},
      {"label with trailing junk", "3x", true, false, "problem reading label tessivar.id=\"3x\""},
      {"no stored record", "3", false, false, "environment with id 3 not found"},
      {"daemon unreachable", "3", true, true, "cannot connect"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Both bad-label cases have record 3 in the store, so the failure can come only from the
    // label. Reading "3x" as 3 would find that record and wrongly succeed.
    if (c.stored) f.repo.Create(Env(3, "anonymous", "running"));
    f.api->running = {Labelled("a3", c.label, {49160})};
    if (c.list_fails) f.api->list_err = Error("cannot connect to the Docker daemon at unix:///x: refused");
    Error err;
    std::string log = Logged([&] { err = f.docker->initialize(f.repo); });
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.text(), HasSubstr(c.error)) << c.name;
    if (c.list_fails) {
      EXPECT_THAT(log, HasSubstr("ERROR failed to list containers err="));
    }
  }
}

// Runs the whole launch twice, with the daemon on this host and on a remote one. The two differ in
// the host part of the route and in the address the port is bound to.
TEST(DockerCreate, StartsTheContainerAndRoutesToItsPublishedPort) {
  for (bool local : {true, false}) {
    const std::string remote = local ? "127.0.0.1" : "docker.example.org";
    Fixture f(local, remote);
    f.api->published = {{"8888/tcp", {{"0.0.0.0", "49153"}, {"::", "49153"}}}};
    f.repo.Create(Env(12, "anonymous", "enqueued"));
    std::string log = Logged([&] {
      ListQueue queue;
      queue.Enqueue(Env(12, "anonymous", "enqueued"));
      // Poll does not return by itself. It is left through the Drained exception once the queued
      // items have been handled, so the checks below see finished work.
      EXPECT_THROW(f.docker->Poll(queue, f.repo), Drained);
    });
    EXPECT_EQ(f.Stored(12), "running");
    EXPECT_EQ(fakes::Told(f.docker->StatusOf(12)), "running");
    EXPECT_EQ(f.docker->Route(12).value.URL(), "http://" + remote + ":49153");

    ASSERT_EQ(f.api->created.size(), 1u);
    const auto& config = f.api->created[0];
    EXPECT_EQ(config.Image, "quay.io/jupyter/scipy-notebook:2025-09-16");
    EXPECT_EQ(config.Cmd, domain::JupyterSciPy().Command("12"));
    EXPECT_TRUE(config.Entrypoint.empty());  // the notebook image's own
    EXPECT_EQ(config.Labels, (std::map<std::string, std::string>{{"tessivar", "true"}, {"tessivar.id", "12"}}));
    // Never published beyond loopback when the daemon is on this host.
    const engine::PortMap want{{"8888/tcp", {{local ? "127.0.0.1" : "", ""}}}};
    // The empty host port leaves the choice to the daemon, which is why the launch has to inspect
    // the container afterwards to learn the number, 49153 here.
    EXPECT_EQ(config.PortBindings, want);
    // The "small" allocation's limits: 2 processors and 8 GB.
    EXPECT_EQ(config.CpuPeriod, 100000);
    // The quota is processor time per period, both in microseconds: 2 processors x 100000 gives
    // 200000.
    EXPECT_EQ(config.CpuQuota, 200000);
    EXPECT_EQ(config.Memory, 8000000000);
    // The order matters: the daemon assigns the host port when the container starts, so an
    // inspection before the start would find none to route to.
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"create", "start c0ffee", "inspect c0ffee"}));
    EXPECT_THAT(log, HasSubstr("INFO created container id=c0ffee image=quay.io/jupyter/scipy-notebook:2025-09-16"));
    EXPECT_THAT(log, HasSubstr("INFO started container id=c0ffee"));
    EXPECT_THAT(log, HasSubstr("DEBUG inspected continer id=c0ffee"));
    EXPECT_THAT(log, HasSubstr("DEBUG updated environment id=12 status=running"));
  }
}

// Checks the conversion from catalogue units to daemon units. For "tiny", 150000 over a period of
// 100000 is 1.5 processors, and 2 GB is 2000000000 bytes, in decimal gigabytes.
TEST(DockerLimits, TakenFromTheAllocation) {
  struct Case {
    const char* allocation;
    ContainerLimits want;
  } cases[] = {
      {"tiny", {100000, 150000, 2000000000}},
      {"small", {100000, 200000, 8000000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allocation);
    // The lookup result is dereferenced unchecked, so each name in the table has to exist in the
    // catalogue. The size check below makes a new catalogue entry fail until it gets a row here.
    EXPECT_EQ(LimitsFor(*domain::LookupAllocation(c.allocation)), c.want);
  }
  // Every catalogue entry gets its own limits, never the fixed "tiny" ones.
  ASSERT_EQ(domain::Allocations().size(), std::size(cases));
  // A fraction that a float cannot hold exactly still gives the promised whole microseconds.
  EXPECT_EQ(LimitsFor(domain::Resources{0.3f, 0, 0.5f, "", ""}), (ContainerLimits{100000, 30000, 500000000}));
}

TEST(DockerCreate, AnAllocationOutsideTheCatalogueStartsNothing) {
  Fixture f(true, "127.0.0.1");
  Environment env = Env(13, "anonymous", "enqueued");
  // Set on the record before it is stored and queued, so the store and the request carry the same
  // unknown name.
  env.Allocation = "huge";
  f.repo.Create(env);
  std::string log = Logged([&] {
    ListQueue queue;
    queue.Enqueue(env);
    EXPECT_THROW(f.docker->Poll(queue, f.repo), Drained);
  });
  EXPECT_TRUE(f.api->created.empty());
  // The status has already moved on from "enqueued" when the allocation is found to be unknown,
  // and it stays at "creating" since no container was made.
  EXPECT_EQ(f.Stored(13), "creating");
  EXPECT_THAT(log, HasSubstr("allocation not in the catalogue, environment not started id=13 allocation=huge"));
}

// Whichever step fails, the outcome is the same: the store and the manager both stay at
// "creating", no route exists, and the log names the step. The last two rows fail without any
// daemon error, on an empty list of bindings and on an unknown flavor.
TEST(DockerCreate, AFailedStepLeavesTheEnvironmentCreatingWithoutARoute) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> fault;
    std::string flavor;
    std::string logged;
  };
  const Case cases[] = {
      {"image missing", [](Fixture& f) { f.api->create_err = Error("error response from daemon (status 404): No such image: x"); },
       "jupyter/scipy", "ERROR failed to create container id=12 flavor=\"{jupyter/scipy quay.io/jupyter/scipy-notebook"},
      {"start fails", [](Fixture& f) { f.api->start_err = Error("boom"); }, "jupyter/scipy",
       "ERROR failed to start container id=c0ffee err=boom"},
      {"inspect fails", [](Fixture& f) { f.api->inspect_err = Error("boom"); }, "jupyter/scipy",
       "ERROR failed to inspect container id=c0ffee err=boom"},
      {"nothing published", [](Fixture& f) { f.api->published = {{"8888/tcp", {}}}; }, "jupyter/scipy",
       "ERROR container publishes no port id=c0ffee port=8888/tcp"},
      {"flavor left the catalogue", [](Fixture&) {}, "jupyter/fortran",
       "ERROR flavor not in the catalogue, environment not started id=12 flavor=jupyter/fortran"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The fault must be in place before Poll runs, as the whole launch happens inside that one
    // call.
    c.fault(f);
    f.repo.Create(Env(12, "anonymous", "enqueued", c.flavor));
    std::string log = Logged([&] {
      ListQueue queue;
      queue.Enqueue(Env(12, "anonymous", "enqueued", c.flavor));
      EXPECT_THROW(f.docker->Poll(queue, f.repo), Drained);
    });
    EXPECT_EQ(f.Stored(12), "creating") << c.name;
    EXPECT_EQ(fakes::Told(f.docker->StatusOf(12)), "creating") << c.name;
    // A route may exist only after a successful launch. With one left over from a failed step,
    // users would be sent to a container that cannot serve them.
    EXPECT_TRUE(f.docker->Route(12).err) << c.name;
    EXPECT_THAT(log, HasSubstr(c.logged)) << c.name;
  }
}

// Create is called directly here, without Poll, so the manager has no record of environment 9
// although the store does. It gives up before any daemon call and leaves the stored status as it
// was.
TEST(DockerCreate, UnknownRecordIsAborted) {
  Fixture f;
  f.repo.Create(Env(9, "anonymous", "enqueued"));
  std::string log = Logged([&] { f.docker->Create(Env(9, "anonymous", "enqueued"), f.repo); });
  EXPECT_THAT(log, HasSubstr("ERROR Aborting creating of environment environment="));
  EXPECT_EQ(f.Stored(9), "enqueued");
  EXPECT_TRUE(f.api->calls.empty());
}

// A removal ends at "killed" even when the daemon cannot be reached, the container is gone or the
// kill is refused. The failure shows only in the log, so a deleted environment does not stay stuck
// halfway.
TEST(DockerRemove, KillsTheLabelledContainerAndAlwaysEndsKilled) {
  struct Case {
    const char* name;
    std::vector<engine::ContainerSummary> running;
    bool list_fails, kill_fails;
    std::vector<std::string> calls;
    std::string logged;
  };
  // In the first row a7 and b7 both carry ID 7, and the expected calls kill only a7, the first
  // match in list order. Container a1 belongs to another environment and must not be touched.
  const Case cases[] = {
      {"running", {Labelled("a1", "1", {1}), Labelled("a7", "7", {2}), Labelled("b7", "7", {3})}, false, false,
       {"list", "kill a7 SIGKILL"}, "INFO killed container id=a7"},
      {"already gone", {Labelled("a1", "1", {1})}, false, false, {"list"},
       "ERROR no running environment not found for deletion, marking as killed id=7"},
      {"daemon unreachable", {}, true, false, {"list"}, "ERROR failed to list containers err=down"},
      {"kill refused", {Labelled("a7", "7", {2})}, false, true, {"list", "kill a7 SIGKILL"},
       "ERROR failed to kill container id=a7 err=down"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.repo.Create(Env(7, "anonymous", "expunged"));
    f.api->running = c.running;
    if (c.list_fails) f.api->list_err = Error("down");
    if (c.kill_fails) f.api->kill_err = Error("down");
    // The manager was neither initialized nor polled first: Remove finds its container by listing
    // the daemon's containers and reading their labels, not from anything it remembers.
    std::string log = Logged([&] { f.docker->Remove(Env(7, "anonymous", "expunged"), f.repo); });
    EXPECT_EQ(f.Stored(7), "killed") << c.name;
    EXPECT_EQ(f.api->calls, c.calls) << c.name;
    EXPECT_THAT(log, HasSubstr(c.logged)) << c.name;
    EXPECT_THAT(log, HasSubstr("DEBUG updated environment id=7 status=deleting")) << c.name;
    EXPECT_THAT(log, HasSubstr("DEBUG updated environment id=7 status=killed")) << c.name;
  }
}

// A portal with its secrets and the instance label "mine", on a daemon another portal ("theirs")
// shares.
struct InstanceFixture {
  // The key is fixed so that the secret is the same in every run. The lambda is called on the spot
  // because the key has to be filled before the member is constructed from it.
  InstanceFixture() : secrets([] {
    secrets::Key key;
    key.bytes.fill(3);
    return key;
  }()) {
    auto owned = std::make_unique<ScriptedAPI>();
    api = owned.get();
    docker = std::make_unique<Docker>("127.0.0.1", true, std::move(owned), &secrets, "mine");
  }
  // An empty instance name leaves the label out altogether, which is how a container from before
  // instance labels looks. That differs from a label with an empty value.
  static engine::ContainerSummary Of(std::string id, std::string label, std::string instance) {
    auto c = Labelled(std::move(id), std::move(label), {49170});
    if (!instance.empty()) c.Labels["tessivar.instance"] = std::move(instance);
    return c;
  }
  // Declared before `docker`, which is given its address: members are destroyed in reverse order,
  // so the secrets outlive the manager that points to them.
  secrets::EnvironmentSecrets secrets;
  ScriptedAPI* api;
  std::unique_ptr<Docker> docker;
  fakes::FakeRepository repo;
};

TEST(DockerSecrets, TheContainerGetsItsSecretInItsEnvironmentAndTheInstanceLabel) {
  InstanceFixture f;
  f.repo.Create(Env(12, "anonymous", "enqueued"));
  ListQueue queue;
  queue.Enqueue(Env(12, "anonymous", "enqueued"));
  const std::string log = Logged([&] { EXPECT_THROW(f.docker->Poll(queue, f.repo), Drained); });
  ASSERT_EQ(f.api->created.size(), 1u);
  const auto& config = f.api->created[0];
  // Computed for a "running" record while the launch was queued as "enqueued". The two must match,
  // so the secret may not depend on the status; otherwise it would stop fitting the container as
  // soon as the launch finished.
  const std::string secret = f.secrets.Secret(Env(12, "anonymous", "running"));
  EXPECT_EQ(config.Env, (std::vector<std::string>{"JUPYTER_TOKEN=" + secret}));
  EXPECT_EQ(config.Labels.at("tessivar.instance"), "mine");
  // Only in the environment: not among the arguments, not in the log.
  for (const auto& arg : config.Cmd) EXPECT_THAT(arg, Not(HasSubstr(secret)));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
  EXPECT_EQ(f.repo.Get(12).value.Status.Text(), "running");
}

TEST(DockerInstances, AnotherPortalsContainersAreLeftAlone) {
  InstanceFixture f;
  f.repo.Create(Env(3, "anonymous", "running"));
  f.repo.Create(Env(4, "anonymous", "running"));
  // Theirs with an ID this store does not have (which used to stop the start), theirs with an ID
  // both stores have, ours, and one from before instances were labelled (ours).
  f.api->running = {InstanceFixture::Of("t9", "9", "theirs"), InstanceFixture::Of("t3", "3", "theirs"),
                    InstanceFixture::Of("m3", "3", "mine"), InstanceFixture::Of("old4", "4", "")};
  // Success here shows that the instance label is looked at before the store: container t9 would
  // otherwise fail the rebuild, since the store has no environment 9.
  std::string log = Logged([&] { ASSERT_FALSE(f.docker->initialize(f.repo)); });
  EXPECT_EQ(fakes::Told(f.docker->StatusOf(3)), "running");
  EXPECT_EQ(fakes::Told(f.docker->StatusOf(4)), "running");
  EXPECT_EQ(fakes::Told(f.docker->StatusOf(9)), "");
  EXPECT_THAT(log, HasSubstr("INFO container of another portal instance left alone container=t9 instance=theirs"));
  EXPECT_THAT(log, HasSubstr("container=t3 instance=theirs"));

  // Removal kills this portal's container with the ID, not the other portal's listed first, and
  // says nothing more about containers it has already named.
  f.api->calls.clear();
  // The log is replaced, not appended to, so the check below sees only what this removal wrote and
  // not the lines from the rebuild.
  log = Logged([&] { f.docker->Remove(Env(3, "anonymous", "expunged"), f.repo); });
  EXPECT_EQ(f.api->calls, (std::vector<std::string>{"list", "kill m3 SIGKILL"}));
  EXPECT_THAT(log, Not(HasSubstr("another portal instance")));
  f.api->calls.clear();
  f.docker->Remove(Env(4, "anonymous", "expunged"), f.repo);
  EXPECT_EQ(f.api->calls, (std::vector<std::string>{"list", "kill old4 SIGKILL"}));
  // Their environment 9 is nothing of ours to kill.
  f.repo.Create(Env(9, "anonymous", "expunged"));
  f.api->calls.clear();
  f.docker->Remove(Env(9, "anonymous", "expunged"), f.repo);
  EXPECT_EQ(f.api->calls, (std::vector<std::string>{"list"}));
  // With no container of its own to kill, the removal still finishes the record, just as for a
  // container that is already gone.
  EXPECT_EQ(f.repo.Get(9).value.Status.Text(), "killed");
}

TEST(DockerPoll, CreationThenDeletionInQueueOrderEndsKilled) {
  // Deleted while its creation request waited: nothing is started, and the store never goes back
  // from "expunged" to "creating" (a restart in between would lose the deletion).
  Fixture f;
  // The store already says "expunged" while the first request in the queue still says "enqueued".
  // The store's newer status has to win over the copy in the queue.
  f.repo.Create(Env(5, "anonymous", "expunged"));
  ListQueue queue;
  queue.Enqueue(Env(5, "anonymous", "enqueued"));
  queue.Enqueue(Env(5, "anonymous", "expunged"));
  // Poll acts on no request with this status. It must log it and go on, not fail or treat it as a
  // launch.
  queue.Enqueue(Env(5, "anonymous", "running"));
  std::string log = Logged([&] { EXPECT_THROW(f.docker->Poll(queue, f.repo), Drained); });
  EXPECT_EQ(f.Stored(5), "killed");
  // The single "list" comes from the removal. The skipped creation made no daemon call, and the
  // removal found no container to kill.
  EXPECT_EQ(f.api->calls, (std::vector<std::string>{"list"}));
  EXPECT_THAT(log, HasSubstr("INFO environment deleted while being created, creation status not written id=5 status=expunged"));
  EXPECT_THAT(log, HasSubstr("ERROR received unhandled environment status status=running"));
}

// Here the deletion comes later than in the test above, when the container has already been
// created. The manager must look at the stored status again before writing "running", or the
// deletion would be lost.
TEST(DockerPoll, ADeletionWhileTheContainerStartsIsNotOverwritten) {
  Fixture f;
  f.repo.Create(Env(6, "anonymous", "enqueued"));
  f.api->on_start = [&] {
    // The user deletes it now: the store shows "expunged" and a removal is queued behind.
    f.repo.Update(Env(6, "anonymous", "expunged"));
    // The container now exists on the daemon, so the later removal has to be able to find it by
    // its label.
    f.api->running = {Labelled("c0ffee", "6", {49153})};
  };
  ListQueue queue;
  queue.Enqueue(Env(6, "anonymous", "enqueued"));
  std::string log = Logged([&] { EXPECT_THROW(f.docker->Poll(queue, f.repo), Drained); });
  EXPECT_EQ(f.Stored(6), "expunged") << "not moved back to running";
  EXPECT_THAT(log, HasSubstr("INFO environment deleted while being created, creation status not written id=6"));

  // The removal goes through a queue of its own, so that the state between the two steps,
  // "expunged" with a live container, can be checked first.
  ListQueue removal;
  removal.Enqueue(Env(6, "anonymous", "expunged"));
  Logged([&] { EXPECT_THROW(f.docker->Poll(removal, f.repo), Drained); });
  EXPECT_EQ(f.Stored(6), "killed");
  EXPECT_EQ(f.api->calls.back(), "kill c0ffee SIGKILL");
}

TEST(DockerResources, ReportsTheDaemonAndZerosWhenItIsAway) {
  Fixture f;
  auto total = f.docker->GetTotalResources();
  EXPECT_EQ(total.CPUs, 2);
  EXPECT_EQ(total.GPUs, 0);
  // 25217441792 bytes divided by 1000000000 is 25.2, cut to 25. Dividing by 2^30 instead would
  // give 23.
  EXPECT_EQ(total.Memory, 25);  // 25.2 GB truncated
  EXPECT_TRUE(total.Name.empty());

  f.api->info_err = Error("cannot connect to the Docker daemon at unix:///var/run/docker.sock: refused");
  // The same variable is assigned again, so the zeros below come from this call and not from a
  // fresh default. The caller gets no error; the log is the only sign of the failure.
  std::string log = Logged([&] { total = f.docker->GetTotalResources(); });
  EXPECT_EQ(total.CPUs, 0);
  EXPECT_EQ(total.Memory, 0);
  EXPECT_THAT(log, HasSubstr("ERROR failed to get system information err="));
}

// RemoteFor keeps only the host of an ssh URL: user, port and path are dropped, and so are the
// brackets around an IPv6 address. Another scheme or a password in the URL is an error.
TEST(DockerRemote, RouteHostFromTheDockerHostOption) {
  struct Case {
    const char* option;
    const char* remote;
  };
  const Case cases[] = {
      {"", "127.0.0.1"},
      {"ssh://root@docker.example.org", "docker.example.org"},
      {"ssh://root@docker.example.org:2222/var/run/docker.sock", "docker.example.org"},
      {"ssh://docker.example.org", "docker.example.org"},
      {"ssh://root@[2001:db8::1]:22", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto remote = RemoteFor(c.option);
    ASSERT_FALSE(remote.err) << c.option << ": " << remote.err.text();
    EXPECT_EQ(remote.value, c.remote);
  }
  EXPECT_THAT(RemoteFor("tcp://10.0.0.1:2376").err.text(), HasSubstr("is not an ssh URL"));
  EXPECT_THAT(RemoteFor("ssh://root:pw@h").err.text(), HasSubstr("ssh host connection is not valid: "));
}

// EXPECT_EXIT runs each call in a child process, so the exit does not end the test run. It checks
// the exit code and matches the text against what the child wrote to standard error.
TEST(DockerDeath, UnusableDaemonEndsTheProcessWithTheReason) {
  // The daemon's socket does not exist: the rebuild cannot list containers.
  ::setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  fakes::FakeRepository repo;
  EXPECT_EXIT(NewDocker("", repo), ::testing::ExitedWithCode(1),
              HasSubstr("cannot connect to the Docker daemon at unix:///nonexistent/docker.sock"));
  EXPECT_EXIT(NewDocker("tcp://10.0.0.1:2376", repo), ::testing::ExitedWithCode(1), HasSubstr("is not an ssh URL"));
  EXPECT_EXIT(NewDocker("ssh://u:pw@h", repo), ::testing::ExitedWithCode(1),
              HasSubstr("ssh host connection is not valid: plain-text password is not supported"));
}

TEST(CatalogueImages, TheLocalImageListNamesEveryCatalogueImage) {
  // scripts/infra/catalogue-images.txt drives the stand-in image; it must follow the catalogue.
  std::ifstream in(TESSIVAR_SOURCE_DIR "/scripts/infra/catalogue-images.txt");
  ASSERT_TRUE(in);
  std::map<std::string, std::string> listed;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with # carry no entry. Without this check they would put
    // stray images into the map and break the comparison.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string image, kind;
    // Fields are separated by white space. An image without a kind gets an empty one, which equals
    // neither "editor" nor "notebook" and so fails the comparison.
    fields >> image >> kind;
    listed[image] = kind;
  }
  std::map<std::string, std::string> want;
  for (const auto& [name, flavor] : domain::Flavors()) {
    // Keyed by image, so flavors that share an image collapse into one entry, as they do in the
    // file's map.
    want[flavor.Image] = flavor.CommandBuilder == domain::CommandKind::Editor ? "editor" : "notebook";
  }
  // Comparing whole maps catches both directions: a catalogue image missing from the file, and a
  // line left behind after its image was dropped from the catalogue.
  EXPECT_EQ(listed, want);
}

}  // namespace
}  // namespace tessivar::manager::docker
