/*
 * Pairs the host folder prepared for the environment's user with the flavor's working directory.
 */
#include "manager/work_mount.hpp"

#include "work/folders.hpp"

namespace tessivar::manager {

Result<WorkMount> PrepareWorkMount(work::Folders& folders, const domain::Environment& env,
                                   const domain::Flavor& flavor) {
  // Checked first, so a flavor without one fails before any folder is touched.
  if (flavor.WorkDir.empty()) return {{}, Error("flavor " + flavor.Name + " names no working directory")};
  auto path = folders.Prepare(env.User);
  if (path.err) return {{}, path.err};
  return {WorkMount{std::move(path.value), flavor.WorkDir}, {}};
}

}  // namespace tessivar::manager
