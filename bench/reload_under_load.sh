#!/usr/bin/env bash
# A reload under load: one point of the shared bench harness against a
# running zelvane, run quiet and then with SIGHUP every second, each
# interleaved ROUNDS times; prints the harness's figures side by side (qps,
# p99, lost), then the CPU one reload costs (the process's utime+stime over
# RELOADS reloads of its configuration while idle, a reload's outcome line
# awaited each time).
#
#   bench/reload_under_load.sh BENCH ZELVANE_PID LOG udp|doh LEVEL HOST PORT|URL
#
# BENCH: a writable copy of ../shared/bench, its references up (up.sh).
# LOG: the file zelvane's standard output goes to (for the outcome lines).
# LEVEL: udp 4:64:1024, doh 128 (connections). Environment: DUR (30), ROUNDS
# (1), RELOADS (200).
set -euo pipefail
(( $# == 7 )) || { sed -n '2,15p' "$0" >&2; exit 2; }
. "$(dirname "$0")/lib.sh"
bench=$1 pid=$2 log=$3 suite=$4 level=$5 host=$6 port=$7
DUR=${DUR:-30}
ROUNDS=${ROUNDS:-1}
RELOADS=${RELOADS:-200}

run_point() {  # OUT
  if [ "$suite" = udp ]; then
    DUR=$DUR ROUNDS=$ROUNDS LEVELS=$level TARGET_PID=$pid OUT=$1 "$bench/udp.sh" "$host" "$port" >/dev/null
  else
    DUR=$DUR ROUNDS=$ROUNDS LEVELS=$level METHODS=post TARGET_PID=$pid OUT=$1 "$bench/doh.sh" "$host" >/dev/null
  fi
}
figures() {  # JSON line -> "qps p99_us lost errors"
  python3 -c 'import json,sys
p=json.loads(open(sys.argv[1]).read().splitlines()[-1])["points"][0]["target"]
print(p["qps"], p["p99_us"], p.get("lost", 0), p.get("errors", 0), p["loadgen_saturated"])' "$1"
}

run_point "$WORK/quiet.json"
( end=$((SECONDS + DUR * ROUNDS + 5)); while (( SECONDS < end )); do kill -HUP "$pid"; sleep 1; done ) &
PIDS+=($!)
before=$(grep -c 'configuration reloaded' "$log" || true)
run_point "$WORK/reloading.json"
after=$(grep -c 'configuration reloaded' "$log" || true)
failed=$(grep -c 'configuration reload failed' "$log" || true)
echo "quiet:     qps p99_us lost errors saturated = $(figures "$WORK/quiet.json")"
echo "reloading: qps p99_us lost errors saturated = $(figures "$WORK/reloading.json")  ($((after - before)) reloads, $failed failed)"

sleep 2
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks) n0=$(grep -c 'configuration reloaded' "$log" || true)
for _ in $(seq "$RELOADS"); do
  want=$(( $(grep -c 'configuration reloaded' "$log" || true) + 1 ))
  kill -HUP "$pid"
  for _ in $(seq 200); do (( $(grep -c 'configuration reloaded' "$log" || true) >= want )) && break; sleep 0.005; done
done
t1=$(ticks) n1=$(grep -c 'configuration reloaded' "$log" || true)
awk -v t=$((t1 - t0)) -v hz="$hz" -v n=$((n1 - n0)) \
  'BEGIN { printf "CPU per reload (idle): %.2f ms over %d reloads\n", 1000 * t / hz / n, n }'
