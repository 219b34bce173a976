#pragma once

#include <string_view>

namespace tessivar::manager {

// The labels that mark the portal's workloads (containers on Docker, services and their containers on Swarm). Only the ID
// label is read back: to rebuild the state at start and to find the container to remove.
inline constexpr std::string_view LabelMarker = "tessivar";
inline constexpr std::string_view LabelMarkerValue = "true";
inline constexpr std::string_view LabelID = "tessivar.id";

}  // namespace tessivar::manager
