#pragma once

#include <string>

#include "domain/catalogue.hpp"
#include "domain/environment.hpp"
#include "support/error.hpp"

namespace tessivar::work {
class Folders;
}

namespace tessivar::manager {

// The user's work folder as one environment sees it.
struct WorkMount {
  std::string source;  // the folder on the host (or node), absolute
  std::string target;  // where the workload finds it: the flavor's WorkDir
};

// Prepares `env`'s user's folder (created, given to the image's user) and says where it goes.
// Blocks on the file system: the poll task calls it before starting the workload.
Result<WorkMount> PrepareWorkMount(work::Folders& folders, const domain::Environment& env,
                                   const domain::Flavor& flavor);

}  // namespace tessivar::manager
