// What the web front costs per request before any byte is relayed or written: the decision on the
// I/O thread for a relayed request (sign-in, id, ownership, status, route), for "/ping" and for
// GET "/environments" (answered there), and the start page through Route and its worker's handler. The "allocs" counter is heap allocations per request.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <unistd.h>

#include "auth/whitelist/whitelist.hpp"
#include "queue/fifo.hpp"
#include "repository/file_system.hpp"
#include "testing/fake_head.hpp"
#include "testing/sync_reply.hpp"
#include "web/server.hpp"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessivar {
namespace {

// A back end that only answers routes: the relay's decision asks it for one per request.
class RouteOnlyManager final : public manager::Manager {
 public:
  void Create(domain::Environment, repository::Repository&) override {}
  domain::Resources GetTotalResources() override { return {}; }
  void Poll(queue::Queue<domain::Environment>&, repository::Repository&) override {}
  void Remove(domain::Environment, repository::Repository&) override {}
  Result<manager::RelayTarget> Route(std::int64_t) override { return {{"http", "127.0.0.1", "40001"}, {}}; }
  std::optional<domain::Status> StatusOf(std::int64_t) override { return std::nullopt; }
  std::string_view Name() const override { return "RouteOnly"; }
};

struct Portal {
  Portal() {
    dir = std::filesystem::temp_directory_path() / ("tessivar-route-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto opened = repository::FileSystemFromFile((dir / "tessivar.db.json").string());
    store = opened.value.store;
    // A history of other users' environments, and the signed-in user's running one.
    for (int i = 1; i <= 200; ++i) {
      domain::Environment e;
      e.ID = i;
      e.User = i == 150 ? "anonymous" : "user" + std::to_string(i % 17);
      e.Flavor = "jupyter/scipy";
      e.Status = i % 3 == 0 ? domain::Status::Killed : domain::Status::Running;
      if (i == 150) e.Status = "running";
      e.Allocation = "tiny";
      store->Create(e);
    }
    auto templates = web::TemplateSet::Load(std::string(TESSIVAR_SOURCE_DIR) + "/deploy/templates/");
    server = std::make_unique<web::Server>(domain::Configuration{}, whitelist, *store, backend, *queue,
                                           templates.value, std::string(TESSIVAR_SOURCE_DIR) + "/deploy/");
  }
  ~Portal() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::shared_ptr<repository::FileSystem> store;
  RouteOnlyManager backend;
  auth::whitelist::Whitelist whitelist{{"anonymous"}};
  std::unique_ptr<web::EnvironmentQueue> queue = queue::NewFIFO<domain::Environment>(5);
  std::unique_ptr<web::Server> server;
};

Portal& portal() {
  static Portal p;
  return p;
}

const std::vector<http::Field> kBrowserHeaders = {
    {"Host", "portal.example.org"},
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/156.0 Safari/537.36"},
    {"Accept", "application/json, text/plain, */*"},
    {"Cookie", "_xsrf=2|5e1f2a3b|0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f|1733300000; user=anonymous"},
    {"Accept-Encoding", "gzip, deflate"},
};

void RouteRelayed(benchmark::State& state) {
  web::Server& server = *portal().server;
  testing::FakeHead head("GET", "/_/150/api/kernels/1f2e3d4c?timestamp=1733300000", kBrowserHeaders);
  long before = allocations.load();
  for (auto _ : state) {
    http::Decision d = server.Route(head);
    benchmark::DoNotOptimize(d);
    if (d.kind != http::Decision::Kind::Relay) state.SkipWithError("not relayed");
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(RouteRelayed);

// The same relayed request on the environment's own origin (-environment-domain): sorted by its
// Host field, the user taken from the environment's session cookie instead of the portal's sign-in.
// Run beside RouteRelayed: the two figures' ratio is the mode's cost per request.
void RouteRelayedOnOwnOrigin(benchmark::State& state) {
  static const auto server = [] {
    Portal& p = portal();
    auto templates = web::TemplateSet::Load(std::string(TESSIVAR_SOURCE_DIR) + "/deploy/templates/");
    auto s = std::make_unique<web::Server>(domain::Configuration{}, p.whitelist, *p.store, p.backend, *p.queue,
                                           templates.value, std::string(TESSIVAR_SOURCE_DIR) + "/deploy/");
    web::EnvironmentDomain domain{"envs.example.org", ""};
    s->ServeEnvironmentsOnOrigins(
        std::make_unique<web::EnvironmentOrigins>(domain, secrets::Key{}, false, std::chrono::seconds(0)));
    return s;
  }();
  web::EnvironmentOrigins& origins = *server->Origins();
  // A few thousand other sessions, as on a busy portal.
  for (int i = 0; i < 5000; ++i) origins.sessions.Open("user" + std::to_string(i % 17), i % 200 + 1, 4102444800, origins.Now());
  const std::string session = origins.sessions.Open("anonymous", 150, 4102444800, origins.Now());
  std::vector<http::Field> headers = kBrowserHeaders;
  headers[0].value = "150.envs.example.org";
  headers[3].value = "_xsrf=2|5e1f2a3b|0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f|1733300000; env_session=" + session;
  testing::FakeHead head("GET", "/_/150/api/kernels/1f2e3d4c?timestamp=1733300000", headers);
  long before = allocations.load();
  for (auto _ : state) {
    http::Decision d = server->Route(head);
    benchmark::DoNotOptimize(d);
    if (d.kind != http::Decision::Kind::Relay) state.SkipWithError("not relayed");
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(RouteRelayedOnOwnOrigin);

void RoutePing(benchmark::State& state) {
  web::Server& server = *portal().server;
  testing::FakeHead head("GET", "/ping", kBrowserHeaders);
  long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(server.Route(head));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(RoutePing);

// GET "/environments": the sign-in, a store read and the text, answered on the I/O thread.
void RouteEnvironmentsGet(benchmark::State& state) {
  web::Server& server = *portal().server;
  testing::FakeHead head("GET", "/environments", kBrowserHeaders);
  long before = allocations.load();
  for (auto _ : state) {
    http::Decision d = server.Route(head);
    benchmark::DoNotOptimize(d);
    if (d.kind != http::Decision::Kind::Respond) state.SkipWithError("not answered on the I/O thread");
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(RouteEnvironmentsGet);

// The start page through the real path: Route on the I/O thread, then the row's handler on a
// worker (here the benchmark's thread) with what Route carried.
void HandleStartPage(benchmark::State& state) {
  web::Server& server = *portal().server;
  testing::FakeHead head("GET", "/", kBrowserHeaders);
  for (auto _ : state) {
    std::optional<http::Response> r = testing::RouteAndHandle(server, head);
    benchmark::DoNotOptimize(r);
    if (!r || r->status != 200) state.SkipWithError("no start page");
  }
}
BENCHMARK(HandleStartPage);

}  // namespace
}  // namespace tessivar

BENCHMARK_MAIN();
