#pragma once

#include <functional>

#include "support/rfc3339.hpp"

namespace tessivar::service {

// The wall clock the service reads "now" from: a seam so tests can fix the time instead of sleeping.
// Times it returns are in the server's local zone.
using Clock = std::function<Timestamp()>;

inline Timestamp SystemNow() { return Timestamp::Now(); }

}  // namespace tessivar::service
