#include "http/worker_pool.hpp"

#include <algorithm>

namespace tessivar::http {

LaneThreads SplitWorkers(unsigned total) {
  LaneThreads split;
  split.metrics = std::max(1u, total / 4);
  split.changes = std::max(1u, total / 4);
  split.pages = total > split.metrics + split.changes ? total - split.metrics - split.changes : 1u;
  return split;
}

WorkerPool::WorkerPool(unsigned total)
    : split_(SplitWorkers(total)),
      pages_(split_.pages),
      changes_(split_.changes),
      metrics_(split_.metrics),
      pools_{&pages_, &changes_, &metrics_} {
  static_assert(static_cast<int>(Lane::Pages) == 0 && static_cast<int>(Lane::Changes) == 1 &&
                static_cast<int>(Lane::Metrics) == 2);
}

void WorkerPool::Join() {
  pages_.join();
  changes_.join();
  metrics_.join();
}

}  // namespace tessivar::http
