#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manager/manager.hpp"
#include "repository/repository.hpp"
#include "service/requests.hpp"
#include "service/shared_totals.hpp"

namespace tessivar::service {

// A sample's labels, name to value.
using Labels = std::map<std::string, std::string>;

// One sample shown on the metrics page. Tags is absent (not an empty map) for metrics without
// labels, so a template can tell "no labels" from "labels".
struct Metric {
  std::string Name;
  std::string Value;  // a decimal integer
  std::string Help;
  std::string Type;  // "gauge" or "counter"
  std::optional<Labels> Tags;
  // The family a sample belongs to when its name differs (a histogram's "_bucket", "_sum" and
  // "_count" samples); empty: the name itself. Samples of one family follow each other, and the
  // text form gives a family its help and type lines once.
  std::string Family{};
};

using Metrics = std::vector<Metric>;

// Collects the metrics afresh: queue length, active environments, the back end's processors,
// memory (10^9 bytes) and GPUs truncated toward zero, the start time with the build stamps, and
// last whether the state file takes changes (1) or cannot be written (0). The back end's totals
// come through SharedTotals: at most `deadline` of waiting, zeros after it, one back-end call
// shared by concurrent requests. Reports no errors.
Metrics GetMetrics(const EnvironmentQueue& queue, const repository::Repository& repo,
                   manager::Manager& manager,
                   std::chrono::milliseconds deadline = kTotalsDeadline);

// A back end's float total as a whole number: the fraction dropped, toward zero. A total the
// integer cannot hold saturates, and one that is not a number reads 0.
std::int64_t TruncateTotal(float value);

}  // namespace tessivar::service
