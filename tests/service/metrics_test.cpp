#include "service/metrics.hpp"
#include "service/removals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <limits>

#include "process/build_stamps.hpp"
#include "process/flags.hpp"
#include "queue/fifo.hpp"
#include "service_test_support.hpp"
#include "testing/fake_manager.hpp"
#include "testing/fake_repository.hpp"

namespace tessivar::service {
namespace {

using testing::Record;
using Queue = queue::FIFO<domain::Environment>;

TEST(GetMetricsTest, SevenRecordsWithValuesAndLabels) {
  fakes::FakeRepository repo({Record(1, "alice", "running"), Record(2, "bob", "expunged"),
                              Record(3, "carol", "killed")});
  fakes::FakeManager manager;
  manager.SetTotals(domain::Resources{1.5f, 0, 7.99f, "", ""});
  Queue queue(5);
  queue.Enqueue(Record(9, "dave", "enqueued"));
  process::TESSIVAR_UPTIME.store(1'712'345'678);

  const Metrics got = GetMetrics(queue, repo, manager);
  const Labels build = {{"version", std::string(process::TESSIVAR_VERSION)},
                        {"revision", std::string(process::TESSIVAR_REV)},
                        {"built", std::string(process::TESSIVAR_BUILT)}};
  struct Want {
    const char* name;
    const char* value;
    const char* help;
    const char* type;
    std::optional<Labels> tags;
  } want[] = {
      {"tessivar_queue_length", "1", "current number of environments waiting in queue", "gauge", {}},
      {"tessivar_environments", "2", "total number of active environments", "gauge",
       Labels{{"status", "running"}}},
      {"tessivar_cpu_cores", "1", "total number of available cpu cores", "gauge", {}},
      {"tessivar_memory_gb", "7", "total number of available memory in gigabytes", "gauge", {}},
      {"tessivar_gpus", "0", "total number of available gpus", "gauge", {}},
      {"tessivar_build", "1712345678", "tessivar uptime and build information", "counter", build},
      {"tessivar_state_file_writable", "1",
       "1 while the state file takes every change, 0 while it cannot be written", "gauge", {}},
  };
  // Then one sample of removals per reason, counted since the process started.
  const std::string_view reasons[] = {"user", "expired", "idle", "back end"};
  ASSERT_EQ(got.size(), std::size(want) + std::size(reasons));
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    const Metric& m = got[std::size(want) + i];
    EXPECT_EQ(m.Name, "tessivar_removals_total");
    EXPECT_EQ(m.Type, "counter");
    EXPECT_EQ(m.Tags, (Labels{{"reason", std::string(reasons[i])}}));
    EXPECT_EQ(m.Value, std::to_string(RemovalCount(reasons[i])));
  }
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].Value, want[i].value);
    EXPECT_EQ(got[i].Help, want[i].help);
    EXPECT_EQ(got[i].Type, want[i].type);
    EXPECT_EQ(got[i].Tags, want[i].tags);
  }
  EXPECT_EQ(manager.total_calls(), 1);
  EXPECT_FALSE(process::TESSIVAR_VERSION.empty());
}

TEST(GetMetricsTest, EmptyStoreAndQueueReadZero) {
  fakes::FakeRepository repo;
  fakes::FakeManager manager;
  Queue queue(0);
  const Metrics got = GetMetrics(queue, repo, manager);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0].Value, "0");
  EXPECT_EQ(got[1].Value, "0");
}

// A back end whose totals answer only when the test lets them go (a hung daemon).
class HungManager final : public manager::Manager {
 public:
  void Release() {
    {
      std::lock_guard guard(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int calls() const { return calls_; }

  domain::Resources GetTotalResources() override {
    ++calls_;
    std::unique_lock guard(mu_);
    cv_.wait(guard, [&] { return released_; });
    return domain::Resources{8, 1, 16, "", ""};
  }
  void Create(domain::Environment, repository::Repository&) override {}
  void Poll(queue::Queue<domain::Environment>&, repository::Repository&) override {}
  void Remove(domain::Environment, repository::Repository&) override {}
  Result<manager::RelayTarget> Route(std::int64_t) override { return {{}, Error("none")}; }
  std::optional<domain::Status> StatusOf(std::int64_t) override { return std::nullopt; }
  std::string_view Name() const override { return "Hung"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> calls_{0};
};

TEST(GetMetricsTest, AHungBackEndCostsOneCallAndADeadlineNotAWorker) {
  fakes::FakeRepository repo;
  Queue queue(1);
  auto manager = std::make_unique<HungManager>();
  using Clock = std::chrono::steady_clock;
  constexpr auto deadline = std::chrono::milliseconds(300);

  // Concurrent requests against the hung back end: each gives up after the deadline with zeros,
  // and together they cost one back-end call.
  std::vector<std::thread> requests;
  std::vector<Metrics> got(4);
  std::vector<Clock::duration> took(got.size());
  testing::LogCapture logs;
  // The deadline runs from the start of the shared call, so each request's time is counted from
  // before the first of them began.
  const auto begin = Clock::now();
  for (std::size_t i = 0; i < got.size(); ++i) {
    requests.emplace_back([&, i] {
      got[i] = GetMetrics(queue, repo, *manager, deadline);
      took[i] = Clock::now() - begin;
    });
  }
  for (auto& t : requests) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i][2].Value, "0");
    EXPECT_EQ(got[i][3].Value, "0");
    EXPECT_GE(took[i], deadline);
    EXPECT_LT(took[i], deadline + std::chrono::seconds(2)) << "a request waits for its deadline only";
  }
  EXPECT_EQ(manager->calls(), 1);
  const auto lines = logs.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN back end totals not answered in time deadline=300ms"), 4);

  // A request that comes after the hung call has had its time (one that waited for a worker, say)
  // does not wait out a deadline of its own: zeros at once, and still one call.
  const auto after = Clock::now();
  EXPECT_EQ(GetMetrics(queue, repo, *manager, deadline)[2].Value, "0");
  EXPECT_LT(Clock::now() - after, deadline / 2);
  EXPECT_EQ(manager->calls(), 1);

  // A request arriving while the call is still hung joins it rather than starting another; once the
  // back end answers, that answer is used, and the next request asks afresh.
  std::thread late([&] { got[0] = GetMetrics(queue, repo, *manager, std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  manager->Release();
  late.join();
  EXPECT_EQ(got[0][2].Value, "8");
  EXPECT_EQ(got[0][3].Value, "16");
  EXPECT_EQ(manager->calls(), 1);
  EXPECT_EQ(GetMetrics(queue, repo, *manager, deadline)[4].Value, "1");
  EXPECT_EQ(manager->calls(), 2);
}

TEST(TruncateTotalTest, DropsTheFractionTowardZeroAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    float in;
    std::int64_t want;
  } cases[] = {
      {1.5f, 1},   {7.99f, 7},   {0.999f, 0}, {-0.5f, 0},   {-1.5f, -1},  {64.0f, 64},
      {1e30f, kMax}, {-1e30f, kMin}, {std::numeric_limits<float>::infinity(), kMax},
      {-std::numeric_limits<float>::infinity(), kMin}, {std::nanf(""), 0},
      {9.2233715e18f, 9223371487098961920},  // the largest float below 2^63 still fits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateTotal(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tessivar::service
