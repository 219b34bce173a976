#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace tessivar::app {

// Fixed when the program is built.
extern const std::string_view TESSIVAR_VERSION;  // "v" + the project's dotted version
extern const std::string_view TESSIVAR_REV;      // the source revision, "unknown" outside git
extern const std::string_view TESSIVAR_BUILT;    // build time, RFC 3339 with a numeric offset

// Seconds since the epoch at which the process started; written once before any thread starts.
extern std::atomic<std::int64_t> TESSIVAR_UPTIME;

// Mirrors of the operator's marker files, written only by the marker task: 0 or 1.
extern std::atomic<std::int32_t> GLOBAL_LOCK;
extern std::atomic<std::int32_t> GLOBAL_STATUS;

}  // namespace tessivar::app
