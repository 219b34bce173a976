// The state file store's costs on a long history: serialising the JSON form (with Boost.JSON's
// serializer as the peer), rewriting the file after one change, loading it at start, and lookups.
// The flush to disk is left out of the rewrite figures (it measures the disk, not the code); the
// *_WithSync benchmark shows it for reference.

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "domain/environment.hpp"
#include "repository/detail/atomic_write.hpp"
#include "repository/file_system.hpp"

namespace tessivar::repository {
namespace {

constexpr std::int64_t kHistory = 100'000;

// A plausible history: a few hundred users, the real flavors and statuses, expiries one every few
// minutes over a year in the local zone with sub-second parts, mostly killed.
domain::Environments History(std::int64_t n) {
  static const char* const flavors[] = {"jupyter/scipy", "jupyter/r", "jupyter/julia",
                                        "jupyter/datascience", "jupyter/tensorflow",
                                        "vscode/python", "nvidia/pytorch"};
  static const domain::Status statuses[] = {domain::Status::Enqueued, domain::Status::Creating, domain::Status::Running,
                                            domain::Status::Expunged, domain::Status::Deleting};
  std::mt19937_64 random(42);
  domain::Environments envs;
  envs.reserve(static_cast<std::size_t>(n));
  Timestamp t = Timestamp::Now().Add(-std::chrono::hours(24 * 365));
  for (std::int64_t id = 1; id <= n; ++id) {
    t = t.Add(std::chrono::seconds(60 + random() % 600) + std::chrono::nanoseconds(random() % 1'000'000'000));
    domain::Environment env;
    env.ID = id;
    env.User = "user" + std::to_string(random() % 300) + "@example.org";
    env.Flavor = flavors[random() % 7];
    env.Status = random() % 50 == 0 ? statuses[random() % 5] : domain::Status::Killed;
    env.Expiry = t;
    env.Allocation = random() % 2 ? "tiny" : "small";
    envs.push_back(std::move(env));
  }
  return envs;
}

const domain::Environments& SharedHistory() {
  static const domain::Environments envs = History(kHistory);
  return envs;
}

struct NoSyncFileOps : SystemFileOps {
  std::error_code Sync(int) override { return {}; }
};

// A state directory for the run, removed at exit. It lies under TMPDIR (else /tmp): point TMPDIR at
// a tmpfs to time the code alone, at the state file's real file system to include what the file
// system does on a rename over an existing file (ext4 starts writing the new file out at once).
const std::filesystem::path& BenchDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessivar-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(BenchDir()); });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

std::string WriteStateFile(const std::string& name, const domain::Environments& envs) {
  const std::string path = (BenchDir() / name).string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << domain::ToJSON(envs) << '\n';
  return path;
}

std::shared_ptr<FileSystem> OpenStore(const std::string& path, std::shared_ptr<FileOps> ops) {
  auto opened = FileSystemFromFile(path, std::move(ops));
  if (opened.err) std::abort();
  return opened.value.store;
}

void BM_SerializeJSON(benchmark::State& state) {
  const auto& envs = SharedHistory();
  std::string out;
  for (auto _ : state) {
    out.clear();
    domain::AppendJSON(out, envs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["doc_MB"] = static_cast<double>(out.size()) / 1e6;
}
BENCHMARK(BM_SerializeJSON)->Unit(benchmark::kMillisecond);

// The peer: Boost.JSON serialising an equivalent document tree (strings for the times, formatted
// beforehand, so only the serializer is timed).
void BM_SerializeJSON_BoostPeer(benchmark::State& state) {
  boost::json::array array;
  for (const auto& env : SharedHistory()) {
    array.push_back(boost::json::object{{"ID", env.ID},
                                        {"User", env.User},
                                        {"Flavor", env.Flavor},
                                        {"Status", env.Status.Text()},
                                        {"Expiry", FormatRFC3339(env.Expiry)},
                                        {"Allocation", env.Allocation}});
  }
  const boost::json::value doc(std::move(array));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SerializeJSON_BoostPeer)->Unit(benchmark::kMillisecond);

// One status change on a 100,000-record store: the change, the re-serialised block and the whole
// file written to a temporary file and renamed over the state file.
void UpdateBench(benchmark::State& state, std::shared_ptr<FileOps> ops) {
  const std::string path = WriteStateFile("update.json", SharedHistory());
  auto store = OpenStore(path, std::move(ops));
  store->Update(domain::Environment{1, "", "", "killed", {}, ""});  // first rewrite serialises all
  std::mt19937_64 random(7);
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::int64_t id = static_cast<std::int64_t>(random() % kHistory) + 1;
    store->Update(domain::Environment{id, "", "", ++i % 2 ? domain::Status::Running : domain::Status::Killed, {}, ""});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
void BM_Update100k(benchmark::State& state) { UpdateBench(state, std::make_shared<NoSyncFileOps>()); }
BENCHMARK(BM_Update100k)->Unit(benchmark::kMillisecond);
void BM_Update100k_WithSync(benchmark::State& state) { UpdateBench(state, NewSystemFileOps()); }
BENCHMARK(BM_Update100k_WithSync)->Unit(benchmark::kMillisecond)->Iterations(20);

// The worst case of a rewrite: nothing serialised yet (the first change after start-up), so the
// whole list is serialised and written.
void BM_FullRewrite100k(benchmark::State& state) {
  const auto& envs = SharedHistory();
  const std::string path = WriteStateFile("full.json", envs);
  NoSyncFileOps ops;
  detail::FileAttributes attributes;
  std::string doc;
  for (auto _ : state) {
    doc.clear();
    domain::AppendJSON(doc, envs);
    doc.push_back('\n');
    if (detail::ReplaceFile(ops, path, {doc}, attributes)) state.SkipWithError("rewrite failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_FullRewrite100k)->Unit(benchmark::kMillisecond);

void BM_Load100k(benchmark::State& state) {
  const std::string path = WriteStateFile("load.json", SharedHistory());
  for (auto _ : state) {
    auto store = OpenStore(path, NewSystemFileOps());
    benchmark::DoNotOptimize(store.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_Load100k)->Unit(benchmark::kMillisecond);

// Get against stores of growing history. The IDs asked for are 256 spread over the whole history,
// the same number at every size, so the figure shows the lookup's cost in the history's length
// rather than the processor caches' (which random IDs over 16 MB of records would measure).
void BM_Get(benchmark::State& state) {
  const domain::Environments envs(SharedHistory().begin(), SharedHistory().begin() + state.range(0));
  auto store = OpenStore(WriteStateFile("get.json", envs), NewSystemFileOps());
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < 256; ++i) ids.push_back(envs[i * envs.size() / 256].ID);
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = store->Get(ids[i++ % ids.size()]);
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Get)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::o1);

// The relay's ownership check, for random records anywhere in the history.
void BM_GetUserEnvironment(benchmark::State& state) {
  auto store = OpenStore(WriteStateFile("owner.json", SharedHistory()), NewSystemFileOps());
  const auto& envs = SharedHistory();
  std::mt19937_64 random(5);
  for (auto _ : state) {
    const auto& env = envs[random() % envs.size()];
    auto found = store->GetUserEnvironment(env.User, env.ID);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_GetUserEnvironment);

}  // namespace
}  // namespace tessivar::repository

BENCHMARK_MAIN();
