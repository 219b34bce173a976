// The Swarm back end against the real swarm of scripts/infra/start-swarm.sh (the manager's Engine
// API with mutual TLS on 127.0.0.1:$TEST_SWARM_PORT, default 2396; certificates in $INFRA_DIR/tls).
// bench/swarm/run.sh starts what is needed and prints the ratios.
//
//  - Ping/Pool: GET /_ping through the client's mutual-TLS connection pool, from 1 and 8 threads.
//  - Ping/Curl: the same request by a new `curl --cert` process each time, the peer's way.
//  - Nodes/Pool: GET /nodes parsed into records (what a metrics request costs).
//  - LaunchToRunning: one environment from "enqueued" to "running" on a worker, removed outside
//    the timing. Counters split the time: the swarm's part (the Engine calls, and the waits between
//    service listings until the task runs) and the portal's part (state file writes, JSON, routes,
//    logging). The wait between listings is 100 ms here instead of the portal's 1 s, so the
//    figure shows the swarm's scheduling time rather than the polling step.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "manager/engine/client.hpp"
#include "manager/engine/service_api.hpp"
#include "manager/swarm/swarm.hpp"
#include "repository/file_system.hpp"
#include "support/log.hpp"

extern char** environ;

namespace tessivar {
namespace {

using namespace manager;
using Clock = std::chrono::steady_clock;

std::string TLSDir() {
  const char* infra = std::getenv("INFRA_DIR");
  return std::string(infra ? infra : "/tmp/tessivar-infra") + "/tls/";
}

// The test swarm manager's address (scripts/infra/test-daemons.sh).
std::string ManagerHost() {
  const char* port = std::getenv("TEST_SWARM_PORT");
  return std::string("tcp://127.0.0.1:") + (port ? port : "2396");
}

engine::Options SwarmOptions() {
  engine::Options options;
  options.host = ManagerHost();
  options.tls = true;
  options.tls_files = {TLSDir() + "ca.pem", TLSDir() + "cert.pem", TLSDir() + "key.pem"};
  options.negotiate = true;
  options.max_idle = 8;
  return options;
}

std::unique_ptr<engine::Client> NewClient() {
  auto client = engine::Client::New(SwarmOptions());
  if (client.err || client.value->Do("GET", "/_ping").err) return nullptr;
  return std::move(client.value);
}

engine::Client* Shared() {
  static std::unique_ptr<engine::Client> client = NewClient();
  return client.get();
}

void BM_PingPool(benchmark::State& state) {
  engine::Client* client = Shared();
  if (!client) {
    state.SkipWithError("the swarm manager does not answer with mutual TLS");
    return;
  }
  for (auto _ : state) {
    auto answer = client->Do("GET", "/_ping");
    if (answer.err || answer.value.status != 200) {
      state.SkipWithError(answer.err ? answer.err.text().c_str() : "status not 200");
      return;
    }
    benchmark::DoNotOptimize(answer.value.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingPool)->Name("Ping/Pool")->Threads(1)->Threads(8)->MinTime(2.0)->UseRealTime();

void BM_PingCurl(benchmark::State& state) {
  const std::string dir = TLSDir();
  const std::string url = "https://" + ManagerHost().substr(std::string_view("tcp://").size()) + "/v1.41/_ping";
  std::vector<std::string> argv{"curl", "-sf", "-o", "/dev/null", "--cacert", dir + "ca.pem", "--cert",
                                dir + "cert.pem", "--key", dir + "key.pem", url};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("cannot start curl");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingCurl)->Name("Ping/Curl")->MinTime(2.0)->UseRealTime();

void BM_NodesPool(benchmark::State& state) {
  auto client = NewClient();
  if (!client) {
    state.SkipWithError("the swarm manager does not answer with mutual TLS");
    return;
  }
  auto api = engine::NewServiceAPI(std::move(client));
  for (auto _ : state) {
    auto nodes = api->ListNodes();
    if (nodes.err || nodes.value.empty()) {
      state.SkipWithError("node listing failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodesPool)->Name("Nodes/Pool")->MinTime(2.0)->UseRealTime();

// Measures the time spent inside the Engine calls.
class TimedAPI final : public engine::ServiceAPI {
 public:
  explicit TimedAPI(std::unique_ptr<engine::ServiceAPI> inner) : inner_(std::move(inner)) {}
  std::atomic<std::int64_t> spent_ns{0};
  std::atomic<int> listings{0};

  template <class F>
  auto Timed(F f) {
    const auto start = Clock::now();
    auto out = f();
    spent_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return out;
  }

  Result<engine::ServiceCreated> CreateService(const engine::ServiceSpec& spec) override {
    return Timed([&] { return inner_->CreateService(spec); });
  }
  Result<std::vector<engine::Service>> ListServices(std::string_view label) override {
    ++listings;
    return Timed([&] { return inner_->ListServices(label); });
  }
  Error RemoveService(std::string_view id) override { return Timed([&] { return inner_->RemoveService(id); }); }
  Result<std::vector<engine::Task>> ListTasks(std::string_view label) override {
    return Timed([&] { return inner_->ListTasks(label); });
  }
  Result<std::vector<engine::Node>> ListNodes() override { return Timed([&] { return inner_->ListNodes(); }); }

 private:
  std::unique_ptr<engine::ServiceAPI> inner_;
};

void BM_LaunchToRunning(benchmark::State& state) {
  auto client = NewClient();
  if (!client) {
    state.SkipWithError("the swarm manager does not answer with mutual TLS");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("tessivar-swarm-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto opened = repository::FileSystemFromFile((dir / "tessivar.db.json").string());
  if (opened.err) {
    state.SkipWithError(opened.err.text().c_str());
    return;
  }
  repository::Repository& repo = *opened.value.store;
  auto timed = std::make_unique<TimedAPI>(engine::NewServiceAPI(std::move(client)));
  TimedAPI* api = timed.get();
  swarm::Settings settings;
  settings.poll_interval = std::chrono::milliseconds(100);
  settings.max_polls = 600;
  swarm::Swarm manager(ManagerHost(), std::move(timed), settings);
  auto cleanup = engine::NewServiceAPI(NewClient());

  std::int64_t id = 800000000 + (getpid() % 1000) * 1000;
  double total_ms = 0, engine_ms = 0, waits_ms = 0;
  for (auto _ : state) {
    ++id;
    domain::Environment env{id, "bench", "jupyter/scipy", "enqueued", {}, "tiny"};
    repo.Create(env);
    api->spent_ns = 0;
    api->listings = 0;
    const auto start = Clock::now();
    manager.Create(env, repo);
    manager.Drain();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (repo.Get(id).value.Status != domain::Status::Running) {
      state.SkipWithError("the environment did not reach running");
      return;
    }
    total_ms += ms;
    engine_ms += static_cast<double>(api->spent_ns.load()) / 1e6;
    waits_ms += (api->listings - 1) * static_cast<double>(settings.poll_interval.count());
    state.PauseTiming();
    for (const auto& s : cleanup->ListServices(swarm::IDLabel(id)).value) (void)cleanup->RemoveService(s.ID);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["total_ms"] = total_ms / n;
  state.counters["engine_ms"] = engine_ms / n;
  state.counters["waits_ms"] = waits_ms / n;
  state.counters["portal_ms"] = (total_ms - engine_ms - waits_ms) / n;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LaunchToRunning)->Name("LaunchToRunning")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessivar

int main(int argc, char** argv) {
  tessivar::log::SetThreshold(tessivar::log::Level::Error);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
