#!/usr/bin/env bash
# Plain DNS load on zelvane: dnsperf (UDP; TCP on request) against zelvane running in
# front of the scripted DoH upstream (tests/support scripted_upstream), all on
# loopback. Prints dnsperf's summary for each transport. Every run is bounded
# in time and both servers are stopped (by PID) on the way out.
#
#   bench/dns_load.sh [BUILD_DIR]          # default build/bench (make bench); a Release build
#
# Environment: DUR (seconds per run, 10), CLIENTS (dnsperf -c, 16), OUTSTANDING
# (dnsperf -q, 1024), THREADS (dnsperf -T, 4), MODES ("udp"; add tcp for
# dnsperf over TCP, many pipelined queries per connection), WORKERS (zelvane worker threads via taskset CPU
# list, empty = all), UPSTREAM_ARGS (extra scripted_upstream arguments, e.g.
# "--threads 4"), RATE_LIMIT (server.rate_limit; empty = unset), QPS (dnsperf -Q,
# a cap on the offered load; empty = none). dnsperf sends from 127.0.0.1 alone,
# so with RATE_LIMIT every query is one client's: the UDP check's cost shows
# with QPS below RATE_LIMIT (nothing dropped), the drops above it.
set -euo pipefail

BUILD=${1:-build/bench}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZELVANE=$ROOT/$BUILD/src/zelvane
UPSTREAM=$ROOT/$BUILD/tests/support/scripted_upstream
DUR=${DUR:-10}
CLIENTS=${CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-1024}
THREADS=${THREADS:-4}
MODES=${MODES:-udp}
UPSTREAM_ARGS=${UPSTREAM_ARGS:-}
RATE_LIMIT=${RATE_LIMIT:-}
QPS=${QPS:-}

for bin in "$ZELVANE" "$UPSTREAM"; do
  [[ -x $bin ]] || { echo "missing $bin (build targets zelvane and scripted_upstream)" >&2; exit 2; }
done
command -v dnsperf >/dev/null || { echo "dnsperf not installed (apt-get install dnsperf)" >&2; exit 2; }

. "$ROOT/bench/lib.sh"

# shellcheck disable=SC2086
"$UPSTREAM" $UPSTREAM_ARGS > "$WORK/upstream.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^listening on ' "$WORK/upstream.out" && break; sleep 0.05; done
UP_ADDR=$(sed -n 's/^listening on //p' "$WORK/upstream.out")
[[ -n $UP_ADDR ]] || { echo "scripted_upstream did not start" >&2; cat "$WORK/upstream.out" >&2; exit 1; }

DNS_PORT=$(free_port)
HTTP_PORT=$(free_port)
cat > "$WORK/zelvane.toml" <<TOML
[server]
listen = "127.0.0.1:$HTTP_PORT"
${RATE_LIMIT:+rate_limit = $RATE_LIMIT}
[dns]
listen = "127.0.0.1:$DNS_PORT"
[upstream]
strategy = "round-robin"
resolvers = [ { name = "bench", url = "http://$UP_ADDR/dns-query" } ]
[cache]
enabled = false
max_entries = 0
max_ttl_secs = 0
TOML

# Per-query INFO lines would measure the log, not the relay.
ZELVANE_LOG=warn "$ZELVANE" --config "$WORK/zelvane.toml" > "$WORK/zelvane.out" 2>&1 &
ZPID=$!
PIDS+=("$ZPID")
for _ in $(seq 100); do
  dig +tries=1 +time=1 @127.0.0.1 -p "$DNS_PORT" warm.example A >/dev/null 2>&1 && break
  sleep 0.05
done

for i in $(seq 400); do
  if (( i % 2 )); then echo "host$i.bench.example A"; else echo "host$i.bench.example AAAA"; fi
done > "$WORK/queries.txt"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$ZPID/stat"; }
TICK=$(getconf CLK_TCK)

echo "zelvane $ZELVANE on 127.0.0.1:$DNS_PORT, upstream http://$UP_ADDR, ${DUR}s per run," \
     "dnsperf -T $THREADS -c $CLIENTS -q $OUTSTANDING${QPS:+ -Q $QPS}${RATE_LIMIT:+, rate_limit $RATE_LIMIT}"
for mode in $MODES; do
  before=$(cpu_ticks)
  timeout $((DUR + 30)) dnsperf -m "$mode" -s 127.0.0.1 -p "$DNS_PORT" -d "$WORK/queries.txt" \
    -l "$DUR" -T "$THREADS" -c "$CLIENTS" -q "$OUTSTANDING" ${QPS:+-Q "$QPS"} -t 2 > "$WORK/$mode.out" 2>&1 || true
  after=$(cpu_ticks)
  echo "== $mode"
  grep -E 'Queries (sent|completed|lost)|Queries per second|Average Latency|Latency StdDev' "$WORK/$mode.out" || cat "$WORK/$mode.out"
  completed=$(sed -n 's/.*Queries completed: *\([0-9]*\).*/\1/p' "$WORK/$mode.out")
  if [[ -n $completed && $completed -gt 0 ]]; then
    awk -v t=$((after - before)) -v hz="$TICK" -v n="$completed" \
      'BEGIN { printf "  zelvane CPU: %.2f us/query\n", t / hz * 1e6 / n }'
  fi
done
