#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "domain/environment.hpp"
#include "queue/queue.hpp"
#include "support/rfc3339.hpp"
#include "testing/environment.hpp"
#include "testing/log_capture.hpp"
#include "uid/counter.hpp"

namespace tessivar::service::testing {

// The shared log capture, under the name these tests use.
using tessivar::testing::LogCapture;

inline Timestamp At(std::int64_t seconds) {
  Timestamp t;
  t.seconds = seconds;
  return t;
}

// The tests' record (tessivar::testing::Env) with the expiry these tests reckon from. `status`
// may be any text a state file could hold, not only the six statuses.
inline domain::Environment Record(std::int64_t id, std::string user, std::string_view status,
                                  Timestamp expiry = At(1'700'000'000)) {
  domain::Environment e =
      tessivar::testing::Env(id, std::move(user), domain::Status::FromText(status), "jupyter/scipy", "tiny");
  e.Expiry = expiry;
  return e;
}

// Takes every record the queue holds right now, in order.
inline domain::Environments Drain(queue::Queue<domain::Environment>& q) {
  domain::Environments out;
  for (auto n = q.Len(); n > 0; --n) out.push_back(q.Dequeue());
  return out;
}

inline std::vector<std::int64_t> IDs(const domain::Environments& envs) {
  std::vector<std::int64_t> ids;
  for (const auto& e : envs) ids.push_back(e.ID);
  return ids;
}

// Every test starts from a fresh process-wide counter.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { uid::Counter.store(0); }
  void TearDown() override { uid::Counter.store(0); }
};

}  // namespace tessivar::service::testing
