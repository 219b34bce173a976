#pragma once

#include <string_view>

namespace tessivar::manager::docker {

// The labels that mark the portal's workloads (containers here, services under Swarm). Only the ID
// label is read back: to rebuild the state at start and to find the container to remove.
inline constexpr std::string_view LabelMarker = "tessivar";
inline constexpr std::string_view LabelMarkerValue = "true";
inline constexpr std::string_view LabelID = "tessivar.id";

}  // namespace tessivar::manager::docker
