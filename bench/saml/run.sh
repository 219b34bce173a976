#!/usr/bin/env bash
# The sign-in flood, side by side in one run: a signed-in user's relayed GET and other users'
# sign-ins, quiet and while wrk floods the portal with unauthenticated `GET /` as fast as it
# answers, in alternating rounds. Twice: with the default cap on sign-in starts per client address
# (the flood from one address is answered 429 on the I/O threads), and without it (the flood's
# starts reach the sign-in lane, whose queue is bounded); and a flood of "/ping" for comparison
# (the cheapest answer: what any flood at saturation costs the relay on this machine). Needs wrk (scripts/deps/web.apt) and a
# build with benchmarks (build/bench/saml/saml_flood); no daemon.
#   bench/saml/run.sh [saml_flood binary]
# Environment: SECONDS_PER_PHASE (5), ROUNDS (3), CONNECTIONS (64), WRK_THREADS (2).
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${1:-build/bench/saml/saml_flood}
args=(deploy --seconds "${SECONDS_PER_PHASE:-5}" --rounds "${ROUNDS:-3}" --connections "${CONNECTIONS:-64}"
      --wrk-threads "${WRK_THREADS:-2}")
echo "== with the cap on sign-in starts per address (the default)"
"$BIN" "${args[@]}"
echo "== without the cap (-signin-rate 0): the flood reaches the sign-in lane"
"$BIN" "${args[@]}" --signin-rate 0
echo "== for comparison, the same flood on /ping (answered at once, no sign-in): any flood at saturation"
"$BIN" "${args[@]}" --flood-path /ping
