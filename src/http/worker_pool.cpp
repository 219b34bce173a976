#include "http/worker_pool.hpp"

#include <algorithm>

namespace tessivar::http {

LaneThreads SplitWorkers(unsigned total) {
  LaneThreads split;
  split.metrics = std::max(1u, total / 4);
  split.changes = std::max(1u, total / 4);
  split.sign_in = std::max(1u, total / 8);
  const unsigned named = split.metrics + split.changes + split.sign_in;
  split.pages = total > named ? total - named : 1u;
  return split;
}

WorkerPool::WorkerPool(unsigned total)
    : split_(SplitWorkers(total)),
      pages_(split_.pages),
      changes_(split_.changes),
      metrics_(split_.metrics),
      sign_in_(split_.sign_in),
      pools_{&pages_, &changes_, &metrics_, &sign_in_} {
  static_assert(static_cast<int>(Lane::Pages) == 0 && static_cast<int>(Lane::Changes) == 1 &&
                static_cast<int>(Lane::Metrics) == 2 && static_cast<int>(Lane::SignIn) == 3);
}

void WorkerPool::Join() {
  pages_.join();
  changes_.join();
  metrics_.join();
  sign_in_.join();
}

}  // namespace tessivar::http
