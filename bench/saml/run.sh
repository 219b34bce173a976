#!/usr/bin/env bash
# The sign-in flood, side by side in one run: a signed-in user's relayed GET and other users'
# sign-ins, quiet and while wrk floods the portal with unauthenticated `GET /` as fast as it
# answers, in alternating rounds. The cases:
#   - the defaults: the cap on sign-in starts per client address, its 429 held 1 s (a tarpit);
#   - the same flood from as many connections as one address may hold (512);
#   - the 429 answered at once (-signin-delay 0): what the tarpit saves;
#   - a flood of "/ping" (answered at once, no sign-in) for reference: what any flood at saturation
#     costs the portal on this machine.
# Needs wrk (scripts/deps/web.apt) and a build with benchmarks (build/bench/saml/saml_flood); no daemon.
#   bench/saml/run.sh [saml_flood binary]
# Environment: SECONDS_PER_PHASE (5), ROUNDS (9), CONNECTIONS (64), WRK_THREADS (2). Nine rounds:
# a quiet p99 of a fraction of a millisecond moves twofold from one 5-s phase to the next even on an
# idle two-core machine, so the median of three rounds still swings; the median of nine holds.
# IDP_NICE (10): the priority of the signing-in users and their identity provider, other machines
# in a real deployment (0: the portal's own, so the provider's signatures count as portal delays).
# LOAD_CPUS pins wrk with taskset (e.g. LOAD_CPUS=0), PORTAL_CPUS the process that holds the portal,
# the identity provider and the users (e.g. PORTAL_CPUS=1): the figures then show the portal's own
# behaviour rather than the two processes' contention for the CPUs.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${1:-build/bench/saml/saml_flood}
portal_pin=(); [[ -z ${PORTAL_CPUS:-} ]] || portal_pin=(taskset -c "$PORTAL_CPUS")
args=(deploy --seconds "${SECONDS_PER_PHASE:-5}" --rounds "${ROUNDS:-9}" --wrk-threads "${WRK_THREADS:-2}"
      --idp-nice "${IDP_NICE:-10}")
[[ -z ${LOAD_CPUS:-} ]] || args+=(--wrk-cpus "$LOAD_CPUS")
run() { "${portal_pin[@]}" "$BIN" "${args[@]}" "$@"; }
echo "== the defaults: cap on sign-in starts per address, its 429 held 1 s"
run --connections "${CONNECTIONS:-64}"
echo "== the same, from as many connections as one address may hold"
run --connections 512
echo "== the 429 answered at once (-signin-delay 0)"
run --connections "${CONNECTIONS:-64}" --signin-delay 0
echo "== for reference, the same flood on /ping (answered at once, no sign-in): any flood at saturation"
run --connections "${CONNECTIONS:-64}" --flood-path /ping
