/*
 * Polls two marker files and publishes their presence as process-wide 0/1 flags, first on the
 * caller's thread and then from a detached one.
 */
#include "app/markers.hpp"

#include <sys/stat.h>

#include <thread>

#include "process/flags.hpp"
#include "support/log.hpp"

namespace tessivar::app {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void RefreshMarkers(const std::string& config_prefix) {
  process::GLOBAL_LOCK.store(Exists(config_prefix + "lock") ? 1 : 0);
  process::GLOBAL_STATUS.store(Exists(config_prefix + "status") ? 1 : 0);
}

void StartMarkerTask(std::string config_prefix) {
  RefreshMarkers(config_prefix);
  std::thread([prefix = std::move(config_prefix)] {
    log::Debug("configured file stat interval", {{"interval", "8s"}});
    // Deadlines advance by a fixed step from the first one, so time spent in the lookups does not
    // add up to drift.
    auto next = std::chrono::steady_clock::now() + MarkerInterval;
    for (;;) {
      std::this_thread::sleep_until(next);
      next += MarkerInterval;
      RefreshMarkers(prefix);
    }
  }).detach();
}

}  // namespace tessivar::app
