#!/usr/bin/env bash
# One query per TCP connection against one or more running servers, rounds
# interleaved (A B, B A, ...) because the machine is shared and noisy. Each
# run is bounded (SECONDS_PER_RUN, hard kill 30 s later) and prints queries/s.
#
#   bench/tcp_oneshot.sh HOST:PORT [HOST:PORT...]
#
# Environment: BUILD (a build with -DZELVANE_BENCH=ON, default build/bench),
# SECONDS_PER_RUN (5), CLIENTS (64 concurrent connections), ROUNDS (3).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TOOL=$ROOT/${BUILD:-build/bench}/bench/bench_tcp_oneshot
[[ -x $TOOL ]] || { echo "missing $TOOL (configure with -DZELVANE_BENCH=ON)" >&2; exit 2; }
(( $# > 0 )) || { sed -n '2,9p' "$0" >&2; exit 2; }
DUR=${SECONDS_PER_RUN:-5}
for round in $(seq "${ROUNDS:-3}"); do
  targets=("$@")
  (( round % 2 == 0 )) && targets=($(printf '%s\n' "$@" | tac))
  for t in "${targets[@]}"; do
    echo "== round $round $t"
    timeout $((DUR + 30)) "$TOOL" "${t%:*}" "${t##*:}" --seconds "$DUR" --clients "${CLIENTS:-64}" || true
  done
done
