#include "service/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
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

TEST(GetMetricsTest, SixRecordsWithValuesAndLabels) {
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
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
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
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].Value, "0");
  EXPECT_EQ(got[1].Value, "0");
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
