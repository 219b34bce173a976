/*
 * Turns an allocation into sbatch options, leaving out an amount of zero so that no option is
 * given for it.
 */
#include "manager/slurm/allocation.hpp"

#include <cmath>
#include <cstdint>

namespace tessivar::manager::slurm {

std::vector<std::string> AllocationArguments(const domain::Resources& allocation) {
  std::vector<std::string> args;
  if (allocation.CPUs > 0) {
    // Half a processor asks for 1, not 0.
    const auto cpus = static_cast<std::int64_t>(std::ceil(static_cast<double>(allocation.CPUs)));
    args.push_back("--cpus-per-task=" + std::to_string(cpus));
  }
  if (allocation.Memory > 0) {
    const double bytes = static_cast<double>(allocation.Memory) * 1e9;
    // 2 GB is 2,000,000,000 bytes, or 1907.35 mebibytes, so "--mem=1908M".
    const auto mebibytes = static_cast<std::int64_t>(std::ceil(bytes / (1024.0 * 1024.0)));
    args.push_back("--mem=" + std::to_string(mebibytes) + "M");
  }
  return args;
}

}  // namespace tessivar::manager::slurm
