#!/usr/bin/env bash
# check_deploy.sh TESSIVAR_BINARY: the systemd unit passes systemd-analyze verify (with its
# ExecStart pointed at the built binary, since verify wants the program to exist), and the example
# Prometheus configuration and rules pass promtool.
set -euo pipefail
bin=$1
deploy=$(cd "$(dirname "$0")/../../deploy" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sed "s#/usr/local/bin/tessivar#$bin#" "$deploy/systemd/tessivar.service" >"$work/tessivar.service"
# verify reports missing units it names (docker.service on a host without Docker's package); those
# are no fault of the unit, everything else is.
out=$(systemd-analyze verify "$work/tessivar.service" 2>&1) || true
problems=$(grep -v -e "docker.service" -e "^$" <<<"$out" || true)
if [[ -n $problems ]]; then
  echo "systemd-analyze verify: $problems" >&2
  exit 1
fi
echo "unit: systemd-analyze verify found nothing"

cp "$deploy/prometheus/prometheus.yml" "$deploy/prometheus/tessivar-rules.yml" "$work/"
promtool check config "$work/prometheus.yml"
promtool check rules "$work/tessivar-rules.yml"
