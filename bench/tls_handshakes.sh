#!/usr/bin/env bash
# New TLS connections per second against one or more running TLS servers,
# with openssl s_time: PARALLEL processes each making connection after
# connection for SECONDS_PER_RUN, rounds interleaved (A B, B A, ...) because
# the machine is shared and noisy. Prints connections/s and the server's CPU
# per connection (the process listening on the port, from /proc).
#
#   bench/tls_handshakes.sh new|reuse HOST:PORT[,PATH] [HOST:PORT[,PATH]...]
#
# new: a full handshake each; reuse: resumed from the first one's session.
# PATH: an HTTP/1.0 GET of it on each connection (a DoH query: one request,
# then the server closes); without it, the handshake alone (DNS over TLS).
# Environment: SECONDS_PER_RUN (5), PARALLEL (8), ROUNDS (3).
set -euo pipefail
(( $# > 1 )) || { sed -n '2,13p' "$0" >&2; exit 2; }
. "$(dirname "$0")/lib.sh"
mode=$1; shift
DUR=${SECONDS_PER_RUN:-5}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
for round in $(seq "${ROUNDS:-3}"); do
  targets=("$@")
  (( round % 2 == 0 )) && targets=($(printf '%s\n' "$@" | tac))
  for t in "${targets[@]}"; do
    hp=${t%%,*}
    www=()
    [[ $t != "$hp" ]] && www=(-www "${t#*,}")
    pid=$(ss -Hltnp "sport = :${hp##*:}" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
    before=$(ticks "$pid")
    for i in $(seq "${PARALLEL:-8}"); do
      timeout $((DUR + 30)) openssl s_time -connect "$hp" "-$mode" -time "$DUR" "${www[@]}" >"$WORK/$i" 2>&1 &
    done
    wait
    after=$(ticks "$pid")
    # An endpoint that took no connection prints a line too, not an abort.
    { cat "$WORK"/* | grep -aoE '[0-9]+ connections in [0-9]+ real seconds' || true; } |
      awk -v t="$((after - before))" -v what="round $round $t $mode" \
        '{ n += $1; s = $4 } END { if (n == 0) { print what ": no connection"; exit }
           printf "%s: %.0f connections/s, server %.0f us CPU each\n", what, n / s, t * 10000 / n }'
  done
done
