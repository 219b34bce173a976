#!/bin/bash
# detach.sh LOGFILE CMD [ARGS...]: runs CMD in a new session with stdin from /dev/null, output
# appended to LOGFILE and every other inherited descriptor closed. A daemon started from a script
# would otherwise keep the script's pipes open (a CI runner or `| tee` reading the script's output
# would then wait for the daemon to die before it sees the end of the output).
set -u
LOGFILE=$1; shift
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-" 2>/dev/null
done
exec setsid "$@" >>"$LOGFILE" 2>&1 </dev/null
