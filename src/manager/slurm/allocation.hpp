#pragma once

#include <string>
#include <vector>

#include "domain/catalogue.hpp"

namespace tessivar::manager::slurm {

// The sbatch options that ask for an allocation: "--cpus-per-task=N" (whole processors, rounded
// up) and "--mem=NM" (mebibytes, rounded up from the allocation's 10^9-byte gigabytes), each only
// when the allocation names an amount.
std::vector<std::string> AllocationArguments(const domain::Resources& allocation);

}  // namespace tessivar::manager::slurm
