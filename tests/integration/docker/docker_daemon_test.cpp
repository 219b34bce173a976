// The Docker back end against a real dockerd (and a real sshd for the ssh transport), started by
// scripts/infra/start-docker-infra.sh as a CTest fixture. The environments run the stand-in image,
// which serves HTTP and WebSocket under the base URL the manager gives it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "manager/docker/docker.hpp"
#include "manager/docker/launch_failure.hpp"
#include "manager/engine/container_api.hpp"
#include "manager/engine/client.hpp"
#include "testing/told.hpp"
#include "support/child_process.hpp"
#include "support/log.hpp"
#include "testing/environment.hpp"
#include "testing/fake_repository.hpp"
#include "testing/log_capture.hpp"
#include "testing/list_queue.hpp"

namespace tessivar::manager::docker {
namespace {

namespace json = boost::json;
using domain::Environment;
using fakes::Drained;
using tessivar::testing::Env;
using fakes::ListQueue;
using fakes::RecordingRepository;
using tessivar::testing::Logged;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the manager's own loop over the given records.
void PollOnce(Manager& manager, repository::Repository& repo, std::vector<Environment> records) {
  ListQueue queue;
  for (auto& r : records) queue.Enqueue(r);
  EXPECT_THROW(manager.Poll(queue, repo), Drained);
}

// The tests' own daemon and sshd (scripts/infra/test-daemons.sh), whatever the caller's
// environment names: set before any test reads it, so every client made without an explicit host
// reaches that daemon, never the machine's /var/run/docker.sock.
[[maybe_unused]] const bool kTestDaemons = [] {
  ::setenv("INFRA_DIR", TESSIVAR_TEST_INFRA_DIR, 1);
  ::setenv("DOCKER_HOST", "unix://" TESSIVAR_TEST_INFRA_DIR "/dockerd/docker.sock", 1);
  ::setenv("SSH_PORT", TESSIVAR_TEST_SSH_PORT, 1);
  for (const char* name : {"DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"}) ::unsetenv(name);
  return true;
}();

std::string DaemonSocket() { return TESSIVAR_TEST_INFRA_DIR "/dockerd/docker.sock"; }

std::string InfraDir() { return TESSIVAR_TEST_INFRA_DIR; }

// The test sshd's port; its sessions reach the tests' daemon.
std::string SSHPort() { return TESSIVAR_TEST_SSH_PORT; }

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sets environment variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> values) {
    for (const auto& [k, v] : values) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The daemon seen directly, to check what the manager did and to clean up after it.
class Daemon {
 public:
  Daemon() {
    auto client = engine::Client::New(engine::OptionsFromEnvironment(std::getenv));
    EXPECT_FALSE(client.err) << client.err.text();
    client_ = std::move(client.value);
  }

  json::value Call(std::string_view method, const std::string& path) {
    auto answer = client_->Call(method, path);
    EXPECT_FALSE(answer.err) << method << " " << path << ": " << answer.err.text();
    return answer.value;
  }

  // Containers of the portal, running or not, as {label id: container id}.
  std::multimap<std::int64_t, std::string> Labelled(bool all) {
    std::multimap<std::int64_t, std::string> out;
    auto list = Call("GET", std::string("/containers/json?") + (all ? "all=1&" : "") +
                                "filters=" + engine::Escape(R"({"label":["tessivar.id"]})"));
    for (const auto& c : list.as_array()) {
      const auto& labels = c.at("Labels").as_object();
      const std::string id(labels.at("tessivar.id").as_string());
      out.emplace(std::stoll(id), std::string(c.at("Id").as_string()));
    }
    return out;
  }

  std::string ContainerOf(std::int64_t id) {
    for (const auto& [label, container] : Labelled(true)) {
      if (label == id) return container;
    }
    return {};
  }

  json::value Inspect(const std::string& container) { return Call("GET", "/containers/" + container + "/json"); }
  void Kill(const std::string& container) { Call("POST", "/containers/" + container + "/kill?signal=SIGKILL"); }
  void Delete(const std::string& container) {
    if (!container.empty()) Call("DELETE", "/containers/" + container + "?force=1");
  }
  bool HasImage(const std::string& image) {
    auto answer = client_->Do("GET", "/images/" + image + "/json");
    return !answer.err && answer.value.status == 200;
  }

 private:
  std::unique_ptr<engine::Client> client_;
};

// Every test gets IDs above any the daemon has seen, and a store that knows every labelled
// container still running (a developer's own portal may share this daemon), so that the
// manager's start-up rebuild finds a record for each.
class DockerDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::int64_t highest = 0;
    for (const auto& [id, container] : daemon.Labelled(true)) highest = std::max(highest, id);
    for (const auto& [id, container] : daemon.Labelled(false)) repo.Create(Env(id, "anonymous", "running"));
    next_id = highest + 1;
  }
  void TearDown() override {
    for (auto id : used) daemon.Delete(daemon.ContainerOf(id));
  }
  std::int64_t NewID() {
    used.push_back(next_id);
    return next_id++;
  }

  // GET on the environment's route; retried while the server in the container starts.
  engine::Response Get(const RelayTarget& route, const std::string& path, std::chrono::seconds wait = 20s) {
    engine::Options options;
    options.host = "tcp://" + route.host + ":" + route.port;
    options.api_version = "";
    options.request_timeout = 5s;
    auto client = engine::Client::New(options);
    EXPECT_FALSE(client.err) << client.err.text();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto answer = client.value->Do("GET", path);
      if (!answer.err || std::chrono::steady_clock::now() > deadline) {
        EXPECT_FALSE(answer.err) << route.URL() << path << ": " << answer.err.text();
        return answer.value;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  void ExpectPageAndWebSocket(const RelayTarget& route, std::int64_t id) {
    const std::string base = "/_/" + std::to_string(id) + "/";
    auto page = Get(route, base + "api/status?since=1");
    EXPECT_EQ(page.status, 200u) << page.body;
    auto body = json::parse(page.body);
    EXPECT_EQ(body.at("base_url").as_string(), base);
    EXPECT_EQ(body.at("path").as_string(), base + "api/status?since=1");
    const std::string ws = "python3 " TESSIVAR_TEST_DIR "/ws_echo.py " + route.host + " " + route.port + " " + base +
                           "api/kernels/k/channels >/dev/null";
    EXPECT_EQ(std::system(ws.c_str()), 0) << ws;
  }

  // The container is stopped, killed by SIGKILL.
  void ExpectKilled(std::int64_t id) {
    auto container = daemon.ContainerOf(id);
    ASSERT_FALSE(container.empty());
    auto state = daemon.Inspect(container).at("State");
    EXPECT_FALSE(state.at("Running").as_bool());
    EXPECT_EQ(state.at("ExitCode").as_int64(), 137);
  }

  Daemon daemon;
  RecordingRepository repo;
  std::int64_t next_id = 1;
  std::vector<std::int64_t> used;
};

TEST_F(DockerDaemonTest, LaunchServeAndDeleteOnTheLocalDaemon) {
  auto manager = NewDocker("", repo);
  const auto id = NewID();
  repo.Create(Env(id, "anonymous", "enqueued"));
  PollOnce(*manager, repo, {Env(id, "anonymous", "enqueued")});
  EXPECT_EQ(repo.History(id), (std::vector<std::string>{"creating", "running"}));

  auto route = manager->Route(id);
  ASSERT_FALSE(route.err) << route.err.text();
  EXPECT_EQ(route.value.host, "127.0.0.1");
  ExpectPageAndWebSocket(route.value, id);

  // The allocation's limits ("small": 2 processors, 8 GB) are set and the notebook port is
  // published on loopback only.
  auto inspect = daemon.Inspect(daemon.ContainerOf(id));
  const auto& host = inspect.at("HostConfig");
  EXPECT_EQ(host.at("CpuPeriod").as_int64(), 100000);
  EXPECT_EQ(host.at("CpuQuota").as_int64(), 200000);
  EXPECT_EQ(host.at("Memory").as_int64(), 8000000000);
  for (const auto& binding : inspect.at("NetworkSettings").at("Ports").at("8888/tcp").as_array()) {
    EXPECT_EQ(binding.at("HostIp").as_string(), "127.0.0.1");
    EXPECT_EQ(binding.at("HostPort").as_string(), route.value.port);
  }
  EXPECT_EQ(inspect.at("Config").at("Labels").at("tessivar").as_string(), "true");
  // No token argument: the server takes its token from the environment (none given here).
  EXPECT_EQ(inspect.at("Config").at("Cmd").at(1).as_string(), "--NotebookApp.password=''");

  repo.Update(Env(id, "anonymous", "expunged"));
  PollOnce(*manager, repo, {Env(id, "anonymous", "expunged")});
  EXPECT_EQ(repo.Get(id).value.Status.Text(), "killed");
  ExpectKilled(id);

  auto total = manager->GetTotalResources();
  EXPECT_EQ(total.CPUs, static_cast<float>(std::thread::hardware_concurrency()));
  EXPECT_GT(total.Memory, 0);
}

TEST_F(DockerDaemonTest, LaunchServeAndDeleteOverSSH) {
  auto manager = NewDocker("ssh://root@127.0.0.1:" + SSHPort(), repo);
  const auto id = NewID();
  repo.Create(Env(id, "anonymous", "enqueued"));
  PollOnce(*manager, repo, {Env(id, "anonymous", "enqueued")});
  EXPECT_EQ(repo.History(id), (std::vector<std::string>{"creating", "running"}));
  auto route = manager->Route(id);
  ASSERT_FALSE(route.err) << route.err.text();
  EXPECT_EQ(route.value.host, "127.0.0.1");
  ExpectPageAndWebSocket(route.value, id);

  // A remote daemon publishes on its own interfaces (the portal reaches it from outside).
  auto bindings = daemon.Inspect(daemon.ContainerOf(id)).at("HostConfig").at("PortBindings").at("8888/tcp");
  EXPECT_EQ(bindings.at(0).at("HostIp").as_string(), "");

  repo.Update(Env(id, "anonymous", "expunged"));
  PollOnce(*manager, repo, {Env(id, "anonymous", "expunged")});
  EXPECT_EQ(repo.Get(id).value.Status.Text(), "killed");
  ExpectKilled(id);

  // Each connection was an ssh child; with the manager gone, every one of them has been reaped.
  manager.reset();
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(DockerDaemonTest, RestartRebuildsTheRouteFromTheRunningContainer) {
  const auto id = NewID();
  RelayTarget first;
  {
    auto manager = NewDocker("", repo);
    repo.Create(Env(id, "anonymous", "enqueued"));
    PollOnce(*manager, repo, {Env(id, "anonymous", "enqueued")});
    auto route = manager->Route(id);
    ASSERT_FALSE(route.err);
    first = route.value;
  }
  // A new portal process: the store remembers "running", the daemon still runs the container.
  auto manager = NewDocker("", repo);
  EXPECT_EQ(fakes::Told(manager->StatusOf(id)), "running");
  auto route = manager->Route(id);
  ASSERT_FALSE(route.err) << route.err.text();
  EXPECT_EQ(route.value, first);
  ExpectPageAndWebSocket(route.value, id);
}

TEST_F(DockerDaemonTest, MissingImageLeavesTheEnvironmentCreating) {
  // The fixture keeps this image off the tests' own daemon; an image is never deleted here.
  const std::string image = domain::NVIDIAPyTorch().Image;
  ASSERT_FALSE(daemon.HasImage(image)) << image << " is on the tests' daemon (" << DaemonSocket()
                                       << "); scripts/infra/start-docker-infra.sh keeps it away";
  auto manager = NewDocker("", repo);
  const auto id = NewID();
  repo.Create(Env(id, "anonymous", "enqueued", "nvidia/pytorch"));
  auto log = Logged([&] { PollOnce(*manager, repo, {Env(id, "anonymous", "enqueued", "nvidia/pytorch")}); }, log::Level::Info);
  EXPECT_EQ(repo.History(id), (std::vector<std::string>{"creating"}));
  EXPECT_THAT(log, HasSubstr("ERROR failed to create container id=" + std::to_string(id)));
  EXPECT_THAT(log, HasSubstr("No such image"));
  EXPECT_TRUE(manager->Route(id).err);
  EXPECT_EQ(daemon.ContainerOf(id), "");
}

// A workload that allocates past its memory limit: the daemon kills it and says so (OOMKilled),
// the back end's inspect reads that, and the launch's cause reads "out of memory" rather than a
// bare exit code. The container is the stand-in image's python, limited to 32 MiB and asking for
// 256 MiB, more than even the daemon's default limit of memory plus swap (twice the memory).
TEST_F(DockerDaemonTest, OutOfMemoryIsTheCauseOfAWorkloadKilledForItsMemory) {
  auto client = engine::Client::New(engine::OptionsFromEnvironment(std::getenv));
  ASSERT_FALSE(client.err) << client.err.text();
  auto api = engine::NewContainerAPI(std::move(client.value));
  const auto id = NewID();
  engine::ContainerConfig config;
  config.Image = domain::JupyterSciPy().Image;
  config.Entrypoint = {"python3", "-c", "b = bytearray(256 << 20); print('still alive', len(b))"};
  config.Labels = {{"tessivar.id", std::to_string(id)}};  // removed by TearDown like the manager's own
  config.Memory = 32 << 20;
  auto created = api->CreateContainer(config);
  ASSERT_FALSE(created.err) << created.err.text();
  ASSERT_FALSE(api->StartContainer(created.value));

  engine::ContainerState state;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    std::this_thread::sleep_for(200ms);
    auto inspected = api->InspectContainer(created.value);
    ASSERT_FALSE(inspected.err) << inspected.err.text();
    state = inspected.value.State;
  } while ((state.Running || state.Status == "created") && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(state.Running) << "the container outlived its memory limit for a minute";
  EXPECT_TRUE(state.OOMKilled) << state.Status << " exit " << state.ExitCode;
  EXPECT_EQ(state.ExitCode, 137);

  auto logs = api->Logs(created.value, 20);
  const Progress p = Stopped(state, logs.err ? std::string() : logs.value);
  EXPECT_EQ(p.phase, Phase::Failed);
  EXPECT_EQ(p.cause, Cause::OutOfMemory);
  EXPECT_THAT(p.detail, HasSubstr("out of memory"));
  EXPECT_THAT(p.detail, ::testing::Not(HasSubstr("still alive")));
}

TEST_F(DockerDaemonTest, ContainerGoneBeforeRemovalIsMarkedKilled) {
  auto manager = NewDocker("", repo);
  const auto id = NewID();
  repo.Create(Env(id, "anonymous", "enqueued"));
  PollOnce(*manager, repo, {Env(id, "anonymous", "enqueued")});
  ASSERT_EQ(repo.Get(id).value.Status.Text(), "running");
  EXPECT_EQ(fakes::Told(manager->CurrentStatus(id)), "running");
  daemon.Kill(daemon.ContainerOf(id));
  // Asked now, the daemon no longer runs it.
  EXPECT_EQ(fakes::Told(manager->CurrentStatus(id)), "killed");

  repo.Update(Env(id, "anonymous", "expunged"));
  auto log = Logged([&] { PollOnce(*manager, repo, {Env(id, "anonymous", "expunged")}); }, log::Level::Info);
  EXPECT_THAT(log, HasSubstr("ERROR no running environment not found for deletion, marking as killed id=" +
                             std::to_string(id)));
  EXPECT_EQ(repo.History(id).back(), "killed");
  EXPECT_TRUE(manager->Route(id).err);  // the route went with it
}

// The manager reaches the daemon through a socat relay that the test then kills: to the manager
// the daemon is gone, while other users of the daemon are not disturbed.
TEST_F(DockerDaemonTest, DaemonGoneWhileServing) {
  const auto dir = std::filesystem::temp_directory_path() / ("tessivar-daemon-gone-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string proxy = (dir / "docker.sock").string();
  auto relay = support::ChildProcess::Spawn(
      {"socat", "UNIX-LISTEN:" + proxy + ",fork", "UNIX-CONNECT:" + DaemonSocket()}, STDIN_FILENO);
  ASSERT_FALSE(relay.err) << relay.err.text();
  for (int i = 0; i < 100 && !std::filesystem::exists(proxy); ++i) std::this_thread::sleep_for(20ms);

  std::unique_ptr<Manager> manager;
  {
    ScopedEnv env({{"DOCKER_HOST", "unix://" + proxy}});
    manager = NewDocker("", repo);
  }
  const auto id = NewID();
  const auto kept = NewID();
  repo.Create(Env(id, "anonymous", "enqueued"));
  repo.Create(Env(kept, "anonymous", "enqueued"));
  PollOnce(*manager, repo, {Env(id, "anonymous", "enqueued"), Env(kept, "anonymous", "enqueued")});
  ASSERT_FALSE(manager->Route(id).err);
  auto route = manager->Route(kept);
  ASSERT_FALSE(route.err);
  EXPECT_GT(manager->GetTotalResources().CPUs, 0);

  // The relay and every connection it forked die at once (it runs in its own session).
  ::kill(-relay.value->pid(), SIGKILL);
  relay.value.reset();

  const auto later = NewID();
  repo.Create(Env(later, "anonymous", "enqueued"));
  domain::Resources total;
  auto log = Logged([&] {
    total = manager->GetTotalResources();
    PollOnce(*manager, repo, {Env(later, "anonymous", "enqueued"), Env(id, "anonymous", "expunged")});
  }, log::Level::Info);
  EXPECT_EQ(total.CPUs, 0);
  EXPECT_EQ(total.Memory, 0);
  EXPECT_THAT(log, HasSubstr("ERROR failed to get system information err="));
  EXPECT_THAT(log, HasSubstr("ERROR failed to create container id=" + std::to_string(later)));
  EXPECT_THAT(log, HasSubstr("ERROR failed to list containers err="));
  EXPECT_EQ(repo.History(later), (std::vector<std::string>{"creating"}));
  EXPECT_EQ(repo.Get(id).value.Status.Text(), "killed");  // the user's deletion still ends, and its route goes
  EXPECT_TRUE(manager->Route(id).err);
  // The other environment's route answers still: an environment does not need the daemon to serve.
  EXPECT_FALSE(manager->Route(kept).err);
  ExpectPageAndWebSocket(route.value, kept);
  std::filesystem::remove_all(dir);
}

// Mutual TLS, with socat terminating TLS in front of the daemon's socket (the shared daemon keeps
// running as it is). Certificates from scripts/infra/gen-tls-certs.sh, made by the fixture.
TEST_F(DockerDaemonTest, MutualTLSTransport) {
  const std::string tls = InfraDir() + "/tls";
  const std::string port = std::to_string(FreePort());
  auto relay = support::ChildProcess::Spawn(
      {"socat",
       "OPENSSL-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,fork,cert=" + tls + "/server-cert.pem,key=" + tls +
           "/server-key.pem,cafile=" + tls + "/ca.pem,verify=1",
       "UNIX-CONNECT:" + DaemonSocket()},
      STDIN_FILENO);
  ASSERT_FALSE(relay.err) << relay.err.text();
  struct Kill {
    pid_t pid;
    ~Kill() { ::kill(-pid, SIGKILL); }
  } kill_relay{relay.value->pid()};

  // A client directory that trusts another CA but holds the right client certificate.
  const auto wrong_ca = std::filesystem::temp_directory_path() / ("tessivar-wrong-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(wrong_ca);
  std::filesystem::copy_file(InfraDir() + "/tls-other/ca.pem", wrong_ca / "ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  for (const char* f : {"cert.pem", "key.pem"}) {
    std::filesystem::copy_file(tls + "/" + f, wrong_ca / f, std::filesystem::copy_options::overwrite_existing);
  }

  struct Case {
    std::string host, cert_path;
    const char* error;  // nullptr: works
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:" + port, tls, nullptr},
      {"tcp://localhost:" + port, tls, nullptr},
      {"tcp://127.0.0.1:" + port, wrong_ca.string(), "TLS handshake: certificate verify failed"},
      {"tcp://127.0.0.1:" + port, InfraDir() + "/tls-other", "TLS handshake"},
  };
  for (const auto& c : cases) {
    const std::map<std::string, std::string> env{{"DOCKER_HOST", c.host},
                                                 {"DOCKER_TLS_VERIFY", "1"},
                                                 {"DOCKER_CERT_PATH", c.cert_path},
                                                 {"DOCKER_API_VERSION", std::getenv("DOCKER_API_VERSION")}};
    auto options = engine::OptionsFromEnvironment([&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    auto client = engine::Client::New(options);
    ASSERT_FALSE(client.err) << client.err.text();
    auto api = engine::NewContainerAPI(std::move(client.value));
    Result<engine::SystemInfo> info;
    for (int i = 0; i < 100; ++i) {  // socat may still be starting
      info = api->Info();
      if (!info.err || info.err.text().find("Connection refused") == std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!c.error) {
      ASSERT_FALSE(info.err) << c.host << ": " << info.err.text();
      EXPECT_GT(info.value.NCPU, 0);
    } else {
      ASSERT_TRUE(info.err) << c.cert_path;
      EXPECT_THAT(info.err.text(), HasSubstr(c.error)) << c.cert_path;
    }
  }

  // The whole manager over TLS.
  std::unique_ptr<Manager> manager;
  {
    ScopedEnv env({{"DOCKER_HOST", "tcp://127.0.0.1:" + port}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", tls}});
    manager = NewDocker("", repo);
  }
  const auto id = NewID();
  repo.Create(Env(id, "anonymous", "enqueued"));
  PollOnce(*manager, repo, {Env(id, "anonymous", "enqueued"), Env(id, "anonymous", "expunged")});
  EXPECT_EQ(repo.History(id), (std::vector<std::string>{"creating", "running", "deleting", "killed"}));
  ExpectKilled(id);
  std::filesystem::remove_all(wrong_ca);
}

}  // namespace
}  // namespace tessivar::manager::docker
