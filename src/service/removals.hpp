#pragma once

#include <cstdint>
#include <string_view>

namespace tessivar::service {

// Removals asked for since the process started, by reason (the domain's Reason* words): the
// metrics page shows them. Counted when the removal is stored ("expunged"), or when a workload
// that stopped on its own is found gone.
void CountRemoval(std::string_view reason);
std::int64_t RemovalCount(std::string_view reason);

}  // namespace tessivar::service
