/*
 * Defines the process-wide atomics, all zero until something stores to them.
 */
#include "process/flags.hpp"

namespace tessivar::process {

std::atomic<std::int64_t> TESSIVAR_UPTIME{0};
std::atomic<std::int32_t> GLOBAL_LOCK{0};
std::atomic<std::int32_t> GLOBAL_STATUS{0};

}  // namespace tessivar::process
