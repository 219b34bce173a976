/*
 * Builds one JSON object per bind mount, in input order and writable; an empty list gives an empty
 * array, not an error.
 */
#include "manager/engine/mount.hpp"

#include <boost/json.hpp>

namespace tessivar::manager::engine {

boost::json::array MountsJSON(const std::vector<BindMount>& mounts) {
  boost::json::array out;
  for (const auto& m : mounts) {
    boost::json::object entry;
    entry["Type"] = "bind";
    entry["Source"] = m.Source;
    entry["Target"] = m.Target;
    entry["ReadOnly"] = false;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tessivar::manager::engine
