#pragma once

#include <atomic>
#include <cstdint>

namespace tessivar::process {

// Seconds since the epoch at which the process started; written once before any thread starts.
extern std::atomic<std::int64_t> TESSIVAR_UPTIME;

// Mirrors of the operator's marker files, written only by the marker task: 0 or 1.
extern std::atomic<std::int32_t> GLOBAL_LOCK;
extern std::atomic<std::int32_t> GLOBAL_STATUS;

}  // namespace tessivar::process
