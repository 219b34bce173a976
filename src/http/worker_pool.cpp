#include "http/worker_pool.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <thread>

namespace tessivar::http {

LaneThreads SplitWorkers(unsigned total, unsigned cores) {
  LaneThreads split;
  split.metrics = std::max(1u, total / 4);
  split.changes = std::max(1u, total / 4);
  split.sign_in = std::max(1u, total / 8);
  if (cores > 0) split.sign_in = std::min(split.sign_in, std::max(1u, cores / 2));
  const unsigned named = split.metrics + split.changes + split.sign_in;
  split.pages = total > named ? total - named : 1u;
  return split;
}

namespace {

// The cores this process may run on: its affinity (taskset, a container's cpuset), else the machine's.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

WorkerPool::WorkerPool(unsigned total)
    : split_(SplitWorkers(total, UsableCores())),
      pages_(split_.pages),
      changes_(split_.changes),
      metrics_(split_.metrics),
      sign_in_(split_.sign_in),
      pools_{&pages_, &changes_, &metrics_, &sign_in_} {
  static_assert(static_cast<int>(Lane::Pages) == 0 && static_cast<int>(Lane::Changes) == 1 &&
                static_cast<int>(Lane::Metrics) == 2 && static_cast<int>(Lane::SignIn) == 3);
  // The sign-in lane's work is all CPU (signatures, XML): its threads yield the cores to the I/O
  // threads, so a burst of sign-ins slows other sign-ins, never the relay. Each thread takes one
  // of these first tasks (none returns before all have started) and lowers its own priority.
  auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(split_.sign_in));
  for (unsigned i = 0; i < split_.sign_in; ++i) {
    boost::asio::post(sign_in_, [started] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kSignInNice);
      started->arrive_and_wait();
    });
  }
}

void WorkerPool::Join() {
  pages_.join();
  changes_.join();
  metrics_.join();
  sign_in_.join();
}

}  // namespace tessivar::http
