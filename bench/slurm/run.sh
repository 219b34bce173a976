#!/usr/bin/env bash
# bench/slurm/run.sh: start-up of `tessivar -slurm` against the tests' own two-node Slurm with a long
# history in the state file, and a launch from request to "running" split into Slurm's part and
# the portal's. Starts the cluster through scripts/infra/start-slurm.sh when it is not running.
#   bench/slurm/run.sh [build/bin/tessivar] [records=10000]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/bin/tessivar}
"$root/scripts/infra/start-slurm.sh" >/dev/null
# The tests' own cluster: its configuration, and its apptainer stand-in first on the jobs' PATH.
slurm_dir=${SLURM_DIR:-${INFRA_DIR:-/tmp/tessivar-infra}/tslurm}
export SLURM_CONF=$slurm_dir/slurm.conf PATH=$slurm_dir/bin:$PATH
exec python3 "$here/startup_bench.py" "$bin" "$root/deploy" "${2:-10000}"
