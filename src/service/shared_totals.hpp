#pragma once

#include <chrono>

#include "domain/catalogue.hpp"
#include "manager/manager.hpp"

namespace tessivar::service {

// How long a metrics request waits for the back end's totals before it shows zeros.
inline constexpr std::chrono::milliseconds kTotalsDeadline{5000};

// The manager's GetTotalResources, bounded and shared. A back end may take minutes to answer (a
// hung daemon), and a metrics request must not hold a worker thread that long: the call runs on a
// thread of its own, and the caller waits at most `deadline` for it. Callers that arrive while a
// call to the same manager is in flight wait for that call's answer instead of starting another,
// so a hung back end costs one thread, however often it is scraped. The deadline counts from the
// start of the call in flight, so a caller that joins a call already past it gets zeros at once. On
// expiry the wait is logged
// at warning "back end totals not answered in time" and all totals read zero, as they do for an
// unreachable back end; the call in flight keeps running and the next caller after it ends asks
// afresh.
domain::Resources SharedTotals(manager::Manager& manager,
                               std::chrono::milliseconds deadline = kTotalsDeadline);

}  // namespace tessivar::service
