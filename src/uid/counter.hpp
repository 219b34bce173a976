#pragma once

#include <atomic>
#include <cstdint>

namespace tessivar::uid {

// The process-wide source of environment IDs. It is 0 when the process starts; start-up
// synchronisation raises it to the highest stored ID before any request arrives, and each accepted
// creation adds 1 and takes the new value, so IDs are never reused, not even across restarts.
// Every access is atomic.
extern std::atomic<std::int64_t> Counter;

}  // namespace tessivar::uid
