// Creation requests against a store with a long history. The state file holds 100,000 records, most
// of them "killed", as a portal that has run for years would; the queue is drained by a consumer
// thread as the manager's poll task would. Each request is measured end to end: limit checks, ID,
// the store's Create with its crash-safe rewrite of the whole state file, and the Enqueue.
//
// Side by side, the same number of bare store Creates on an identical store: the ratio shows what
// the service adds on top of the rewrite it cannot avoid.
//
// The rewrites go to a temporary directory (/dev/shm when present, so the figures measure the
// program rather than the disk) and the flush to disk is left out, as the state file store allows
// for benchmarks.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "domain/environment.hpp"
#include "queue/fifo.hpp"
#include "repository/file_ops.hpp"
#include "repository/file_system.hpp"
#include "service/requests.hpp"
#include "uid/counter.hpp"

namespace tessivar {
namespace {

constexpr std::int64_t kHistory = 100'000;
constexpr std::int64_t kRequests = 10'000;
constexpr std::int64_t kUsers = 500;

class NoSyncFileOps final : public repository::SystemFileOps {
 public:
  std::error_code Sync(int) override { return {}; }
};

std::filesystem::path ScratchDir() {
  std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string templ = (base / "tessivar-service-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return templ;
}

// The service logs every accepted request at info, as it does in production; the lines go to
// /dev/null while a benchmark runs, so the cost of formatting them is measured but the console
// stays readable.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Writes a state file holding `kHistory` records: every 50th one still active, the rest "killed".
void WriteHistory(const std::filesystem::path& path) {
  domain::Environments envs;
  envs.reserve(kHistory);
  const Timestamp expiry = Timestamp::Now();
  for (std::int64_t id = 1; id <= kHistory; ++id) {
    envs.push_back(domain::Environment{id, "user" + std::to_string(id % kUsers), "jupyter/scipy",
                                       id % 50 == 0 ? domain::Status::Running : domain::Status::Killed, expiry, "tiny"});
  }
  std::ofstream(path) << domain::ToJSON(envs) << '\n';
}

struct Store {
  std::filesystem::path dir = ScratchDir();
  std::shared_ptr<repository::FileSystem> repo;

  Store() {
    const auto path = dir / "tessivar.db.json";
    WriteHistory(path);
    auto opened = repository::FileSystemFromFile(path.string(), std::make_shared<NoSyncFileOps>());
    if (opened.err) {
      std::fprintf(stderr, "%s\n", opened.err.text().c_str());
      std::exit(1);
    }
    repo = opened.value.store;
  }
  ~Store() {
    repo.reset();
    std::filesystem::remove_all(dir);
  }
};

// The poll task's stand-in: takes every record off the queue until told to stop.
struct Consumer {
  queue::FIFO<domain::Environment> queue{5};
  std::atomic<std::int64_t> taken{0};
  std::thread thread{[this] {
    for (;;) {
      if (queue.Dequeue().ID < 0) return;
      taken.fetch_add(1, std::memory_order_relaxed);
    }
  }};
  ~Consumer() {
    queue.Enqueue(domain::Environment{-1, "", "", {}, {}, ""});
    thread.join();
  }
};

void BM_CreateEnvironment(benchmark::State& state) {
  Store store;
  Consumer consumer;
  uid::Counter.store(store.repo->MaxID());
  QuietStderr quiet;
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string user = "user" + std::to_string(n++ % kUsers);
    Error err = service::CreateEnvironment(user, "jupyter/scipy", "tiny", consumer.queue, *store.repo,
                                           1'000'000, 1'000'000, std::chrono::hours(1));
    if (err) state.SkipWithError(err.text().c_str());
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["history"] = static_cast<double>(kHistory);
}

void BM_BareStoreCreate(benchmark::State& state) {
  Store store;
  std::int64_t id = store.repo->MaxID();
  const Timestamp expiry = Timestamp::Now();
  std::int64_t n = 0;
  for (auto _ : state) {
    store.repo->Create(domain::Environment{++id, "user" + std::to_string(n++ % kUsers), "jupyter/scipy",
                                           "enqueued", expiry, "tiny"});
  }
  state.counters["creates/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CreateEnvironment)->Iterations(kRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareStoreCreate)->Iterations(kRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tessivar

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
