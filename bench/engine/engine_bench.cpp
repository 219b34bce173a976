// The Engine API client and the Docker back end against the real daemon (DOCKER_HOST or the local
// socket; DOCKER_API_VERSION=1.41 for Debian's dockerd). bench/engine/run.sh starts what is needed
// and prints the ratios.
//
//  - Ping/Client: GET /_ping over one kept-alive connection, one request after the other.
//  - Ping/Curl: the same request by a new `curl` process each time, the peer's way of doing it.
//  - ListContainers/Client: a JSON answer parsed into records.
//  - LaunchToRunning: one environment from "enqueued" to "running" on the stand-in image, then
//    deleted outside the timing. Counters split the time between the Engine API calls (the
//    daemon's work plus the transport), the status writes to a real state file, and everything
//    else the portal does (JSON, route registration, logging).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "manager/docker/docker.hpp"
#include "manager/engine/client.hpp"
#include "manager/engine/container_api.hpp"
#include "repository/file_system.hpp"
#include "support/log.hpp"
#include "testing/list_queue.hpp"

// Measures the way to the Docker daemon at three depths: a bare ping, a container list parsed into
// records, and a whole environment launch. The benchmarks that use the client send one ping before
// their timed loop and skip themselves if it fails. The launch case puts timing wrappers around
// the API and the store, runs the real manager over them, and splits its own stopwatch total into
// their two shares and a remainder.
extern char** environ;

namespace tessivar {
namespace {

using namespace manager;
using Clock = std::chrono::steady_clock;

std::unique_ptr<engine::Client> NewClient() {
  auto client = engine::Client::New(engine::OptionsFromEnvironment(std::getenv));
  // A failed construction becomes a null pointer, so callers must test for null before the first
  // request.
  return client.err ? nullptr : std::move(client.value);
}

std::string SocketPath() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host && std::string_view(host).starts_with("unix://")) return host + 7;
  return "/var/run/docker.sock";
}

void BM_PingClient(benchmark::State& state) {
  auto client = NewClient();
  if (!client || client->Do("GET", "/_ping").err) {
    state.SkipWithError("no daemon answers");
    return;
  }
  for (auto _ : state) {
    auto answer = client->Do("GET", "/_ping");
    // A non-200 answer ends the run too, so quick error answers cannot pass for fast pings.
    if (answer.err || answer.value.status != 200) {
      state.SkipWithError(answer.err ? answer.err.text().c_str() : "status not 200");
      return;
    }
    benchmark::DoNotOptimize(answer.value.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time counts here because the thread mostly waits for the socket, which its CPU time would
// hide.
BENCHMARK(BM_PingClient)->Name("Ping/Client")->MinTime(2.0)->UseRealTime();

void BM_PingCurl(benchmark::State& state) {
  const char* version = std::getenv("DOCKER_API_VERSION");
  const std::string url = std::string("http://d/v") + (version ? version : "1.49") + "/_ping";
  const std::string socket = SocketPath();
  std::vector<std::string> argv{"curl", "-sf", "-o", "/dev/null", "--unix-socket", socket, url};
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which must stay alive and unchanged while curl is
  // being spawned.
  for (auto& a : argv) args.push_back(a.data());
  // posix_spawnp finds the end of the argument list by this null.
  args.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("cannot start curl");
      return;
    }
    int status = 0;
    // Waiting puts the child's whole life inside the measured iteration and reaps it, so no
    // zombies pile up.
    waitpid(pid, &status, 0);
    // The exit code means something only after a normal exit, hence the order. With -f curl also
    // exits non-zero on HTTP errors.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingCurl)->Name("Ping/Curl")->MinTime(2.0)->UseRealTime();

void BM_ListContainers(benchmark::State& state) {
  auto client = NewClient();
  if (!client || client->Do("GET", "/_ping").err) {
    state.SkipWithError("no daemon answers");
    return;
  }
  // Ownership of the client passes to the API object, so the ping above has to come first.
  auto api = engine::NewContainerAPI(std::move(client));
  for (auto _ : state) {
    auto list = api->ListContainers();
    if (list.err) {
      state.SkipWithError(list.err.text().c_str());
      return;
    }
    benchmark::DoNotOptimize(list.value.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListContainers)->Name("ListContainers/Client")->MinTime(1.0)->UseRealTime();

// Adds up the time spent inside the Engine API calls.
class TimedAPI final : public engine::ContainerAPI {
 public:
  explicit TimedAPI(std::unique_ptr<engine::ContainerAPI> inner) : inner_(std::move(inner)) {}
  // A plain sum without a lock: calls through one wrapper must not overlap on several threads.
  Clock::duration spent{};

  // Runs the call and adds its wall time to the sum, whether the result holds an error or not.
  // Calls of 3 ms and 5 ms leave 8 ms in it. A call that throws adds nothing.
  template <class F>
  auto Time(F&& f) {
    const auto start = Clock::now();
    auto result = f();
    spent += Clock::now() - start;
    return result;
  }


  Result<std::vector<engine::ContainerSummary>> ListContainers() override { return Time([&] { return inner_->ListContainers(); }); }
  Result<std::string> CreateContainer(const engine::ContainerConfig& c) override { return Time([&] { return inner_->CreateContainer(c); }); }
  Error StartContainer(std::string_view id) override { return Time([&] { return inner_->StartContainer(id); }); }
  Result<engine::ContainerInspect> InspectContainer(std::string_view id) override { return Time([&] { return inner_->InspectContainer(id); }); }
  Error KillContainer(std::string_view id, std::string_view s) override { return Time([&] { return inner_->KillContainer(id, s); }); }
  Result<engine::SystemInfo> Info() override { return Time([&] { return inner_->Info(); }); }

 private:
  std::unique_ptr<engine::ContainerAPI> inner_;
};

// Adds up the time the store spends on status updates (each one rewrites the state file).
class TimedStore final : public repository::Repository {
 public:
  // The store is borrowed, not owned, and must outlive this wrapper.
  explicit TimedStore(repository::Repository& inner) : inner_(inner) {}
  Clock::duration spent{};

  domain::Environments All() const override { return inner_.All(); }
  domain::Environments AllActive() const override { return inner_.AllActive(); }
  void Create(const domain::Environment& env) override { inner_.Create(env); }
  Result<domain::Environment> Get(std::int64_t id) const override { return inner_.Get(id); }
  domain::Environments GetUser(std::string_view user) const override { return inner_.GetUser(user); }
  Result<domain::Environment> GetUserEnvironment(std::string_view user, std::int64_t id) const override {
    return inner_.GetUserEnvironment(user, id);
  }
  // The only method on the clock; the others pass straight through, so their time ends up in the
  // remainder the benchmark reports.
  void Update(const domain::Environment& env) override {
    const auto start = Clock::now();
    inner_.Update(env);
    spent += Clock::now() - start;
  }
  void Extend(const domain::Environment& env) override { inner_.Extend(env); }
  std::int64_t CountActive() const override { return inner_.CountActive(); }
  std::int64_t CountUserActive(std::string_view user) const override { return inner_.CountUserActive(user); }
  std::int64_t MaxID() const override { return inner_.MaxID(); }

 private:
  repository::Repository& inner_;
};

// Each iteration stores and queues one new environment, lets the manager launch it, then checks
// the status and removes the container off the clock. The stopwatch around Poll is separate from
// the library's timer and feeds the counters.
void BM_LaunchToRunning(benchmark::State& state) {
  auto client = NewClient();
  if (!client || client->Do("GET", "/_ping").err) {
    state.SkipWithError("no daemon answers");
    return;
  }
  // A second client, because the first is moved into the timed API. Cleanup requests therefore
  // never count towards api_ms.
  auto cleanup = NewClient();
  // The process id in the name keeps the state files of parallel runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("tessivar-launch-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto opened = repository::FileSystemFromFile((dir / "tessivar.db.json").string());
  if (opened.err) {
    state.SkipWithError(opened.err.text().c_str());
    return;
  }
  TimedStore repo(*opened.value.store);
  auto timed = std::make_unique<TimedAPI>(engine::NewContainerAPI(std::move(client)));
  // The manager takes the wrapper over; this pointer remains for reading the sum after the loop,
  // while the manager is still alive.
  TimedAPI* api = timed.get();
  docker::Docker manager("127.0.0.1", true, std::move(timed));

  // Process 12345 starts at 900345000 and its first environment gets 900345001. The blocks of 1000
  // keep runs apart unless their process ids agree in the last three digits.
  std::int64_t id = 900000000 + (getpid() % 1000) * 1000;
  Clock::duration total{};
  for (auto _ : state) {
    ++id;
    domain::Environment env{id, "bench", "jupyter/scipy", "enqueued", {}, "tiny"};
    // Done before the stopwatch starts, so writing the new record is not part of the launch.
    repo.Create(env);
    fakes::ListQueue queue;
    queue.Enqueue(env);
    const auto start = Clock::now();
    try {
      // Drained coming out of Poll is taken as the normal end of the launch, and the stopwatch is
      // read after it.
      manager.Poll(queue, repo);
    } catch (const fakes::Drained&) {
    }
    total += Clock::now() - start;
    state.PauseTiming();
    // Read before the cleanup, and judged only after it, so a failed launch has its container
    // removed as well.
    const bool running = repo.Get(id).value.Status == domain::Status::Running;
    // The label picks out this iteration's container alone, and all=1 also lists one that has
    // already stopped.
    auto found = cleanup->Call("GET", "/containers/json?all=1&filters=" +
                                          engine::Escape("{\"label\":[\"tessivar.id=" + std::to_string(id) + "\"]}"));
    if (!found.err) {
      for (const auto& c : found.value.as_array()) {
        // force=1 lets the daemon remove a container that is still running.
        cleanup->Call("DELETE", "/containers/" + std::string(c.at("Id").as_string()) + "?force=1");
      }
    }
    state.ResumeTiming();
    if (!running) {
      state.SkipWithError("the environment did not reach running");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
  state.counters["api_ms"] = ms(api->spent);
  state.counters["store_ms"] = ms(repo.spent);
  // What neither wrapper saw. With 12 s in total, 11 s in the API and 0.2 s in the store over 10
  // iterations, the counters read 1100, 20 and 80 ms.
  state.counters["portal_ms"] = ms(total - api->spent - repo.spent);
  std::filesystem::remove_all(dir);
}
// The count is fixed because each iteration starts and removes a real container.
BENCHMARK(BM_LaunchToRunning)->Name("LaunchToRunning")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessivar

int main(int argc, char** argv) {
  // Keeps messages below warnings from being written inside the timed loops.
  tessivar::log::SetThreshold(tessivar::log::Level::Warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
