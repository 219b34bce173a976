#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tessivar::manager {

// The labels that mark the portal's workloads (containers on Docker, services and their containers on Swarm). The ID
// label is read back to rebuild the state at start and to find the container to remove.
inline constexpr std::string_view LabelMarker = "tessivar";
inline constexpr std::string_view LabelMarkerValue = "true";
inline constexpr std::string_view LabelID = "tessivar.id";
// Which portal made the workload, so two portals (two state files) can share one daemon: each
// lists, rebuilds and removes only its own.
inline constexpr std::string_view LabelInstance = "tessivar.instance";

// Whether a workload with these labels is this portal's: it carries this instance's label, or no
// instance label at all (made before portals were told apart, so nothing running is orphaned). An
// empty `instance` claims every workload.
inline bool OwnedBy(const std::map<std::string, std::string>& labels, std::string_view instance) {
  if (instance.empty()) return true;
  auto it = labels.find(std::string(LabelInstance));
  return it == labels.end() || it->second == instance;
}

}  // namespace tessivar::manager
