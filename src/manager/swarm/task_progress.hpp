#pragma once

#include <optional>
#include <vector>

#include "manager/engine/service_api.hpp"
#include "manager/progress.hpp"

namespace tessivar::manager::swarm {

// What a service's newest task says about its launch: waiting for a node with room (the
// scheduler's own words, "no suitable node (insufficient resources on 1 node)"), being prepared
// (its image pulled), rejected (its error, "No such image: ..."), failed (its exit code and error).
// Nothing for a running task or none at all: the service's running count tells those.
std::optional<Progress> TaskProgress(const std::vector<engine::Task>& tasks);

}  // namespace tessivar::manager::swarm
