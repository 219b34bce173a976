#pragma once

#include <string>
#include <vector>

namespace boost::json {
class array;
}

namespace tessivar::manager::engine {

// A folder of the daemon's host (a swarm node's, for a service) mounted into the container: the
// Engine API's Mount of Type "bind". Unlike the older "Binds" form, a missing source is refused
// rather than created by the daemon as root.
struct BindMount {
  std::string Source;  // absolute path on the host
  std::string Target;  // absolute path in the container
  friend bool operator==(const BindMount&, const BindMount&) = default;
};

// The "Mounts" array of HostConfig and of a service's ContainerSpec.
boost::json::array MountsJSON(const std::vector<BindMount>& mounts);

}  // namespace tessivar::manager::engine
