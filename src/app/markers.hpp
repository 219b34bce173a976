#pragma once

#include <chrono>
#include <string>

namespace tessivar::app {

// How often the marker task looks at the marker files.
inline constexpr std::chrono::seconds MarkerInterval{8};

// Sets GLOBAL_LOCK and GLOBAL_STATUS from the existence of `config_prefix` + "lock" and
// `config_prefix` + "status". Any name counts (a directory too); any lookup failure is absence.
void RefreshMarkers(const std::string& config_prefix);

// Refreshes once now, then every MarkerInterval on a background thread for the life of the process.
void StartMarkerTask(std::string config_prefix);

}  // namespace tessivar::app
