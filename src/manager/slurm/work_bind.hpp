#pragma once

#include <string>
#include <string_view>

#include "manager/work_mount.hpp"

namespace tessivar::manager::slurm {

// The job's command line with the user's work folder bound into the container:
// "apptainer run --bind 'SOURCE:TARGET' docker://..." (the same for "exec"). The paths are quoted
// for the job's shell; neither holds ":" or "," (the work root refuses them, folder names encode
// them), so Apptainer reads exactly one bind. Text that does not start with an apptainer
// sub-command comes back unchanged.
std::string WithWorkBind(std::string_view job_text, const WorkMount& mount);

}  // namespace tessivar::manager::slurm
