/*
 * Defines the shared atomic, constant-initialised so other static initialisers already see 0.
 */
#include "uid/counter.hpp"

namespace tessivar::uid {

std::atomic<std::int64_t> Counter{0};

}  // namespace tessivar::uid
