#!/usr/bin/env bash
# The program's own command line: version output, usage, exit statuses, no file touched.
# Usage: cli_test.sh <tessivar binary> <source tree>
set -u
bin="$1"
src="$2"
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
dir=$(mktemp -d)
cd "$dir"

out=$("$bin" -saml -swarm -app-state "$dir/s/" -version 2>err; echo "rc=$?")
check "version prints three lines and exits 0" '[[ "$out" =~ ^tessivar\ v[0-9]+\.[0-9]+\.[0-9]+$'"'"'\n'"'"'rev\ .+$'"'"'\n'"'"'built\ [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[+-][0-9]{2}:[0-9]{2}$'"'"'\n'"'"'rc=0$ ]]'
# The revision is taken when the program is built, so it is the checkout's, not the configure run's.
want_rev=$(git -C "$src" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
check "version shows the revision it was built from ($want_rev)" '[[ "$out" == *$'"'"'\n'"'"'"rev $want_rev"$'"'"'\n'"'"'* ]]'
check "version touches no file" '[[ -z "$(ls -A "$dir" | grep -v "^err$")" && ! -s err ]]'

"$bin" -h 2>usage; rc=$?
check "-h exits 0" '[[ $rc -eq 0 ]]'
check "usage on stderr lists options" 'grep -q -- "-capacity int" usage && grep -q "set per user limit" usage'

"$bin" -nope 2>err; rc=$?
check "unknown option exits 2" '[[ $rc -eq 2 ]] && grep -q "nope" err && grep -q -- "-address" err'
"$bin" -capacity=x 2>err; rc=$?
check "unparsable value exits 2" '[[ $rc -eq 2 ]]'
"$bin" -capacity=-1 -app-state "$dir/" 2>err; rc=$?
check "negative capacity exits 2" '[[ $rc -eq 2 ]] && grep -q "0 or more" err && [[ ! -e "$dir/tessivar.db.json" ]]'

# The swarm settings are checked after the state file is opened, in the order cacert, cert, host, key.
swarm_args=()
for flag in cacert cert host key; do
  rm -rf "$dir/w"; mkdir "$dir/w"
  "$bin" -swarm -slurm -address 127.0.0.1:0 -app-state "$dir/w/" "${swarm_args[@]}" 2>err; rc=$?
  check "swarm without $flag exits 1 naming it, state file made" \
    '[[ $rc -eq 1 ]] && grep -q "missing value for flag $flag\$" err && [[ -e "$dir/w/tessivar.db.json" ]]'
  swarm_args+=("-swarm-$flag" "$( [[ $flag == host ]] && echo tcp://127.0.0.1:1 || echo "$dir/none.pem")")
done
"$bin" -swarm -slurm -address 127.0.0.1:0 -app-state "$dir/w/" "${swarm_args[@]}" 2>err; rc=$?
check "unreadable swarm certificates exit 1 (swarm wins over slurm)" \
  '[[ $rc -eq 1 ]] && grep -q "failed to create tls config: problem loading TLS material $dir/none.pem" err'

mkdir -p "$dir/d"
"$bin" -slurm -environment-domain localhost -address 127.0.0.1:0 -app-state "$dir/d/" 2>err; rc=$?
check "an environment domain that is no DNS name with two labels exits 2 naming it" \
  '[[ $rc -eq 2 ]] && grep -q "environment domain .*: localhost$" err'

cd /; rm -rf "$dir"
if [[ $fail -eq 0 ]]; then echo "cli: all passed"; fi
exit $fail
