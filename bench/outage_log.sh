#!/usr/bin/env bash
# What the log costs while every resolver is down: zelvane with health on and
# one resolver that refuses connections (a loopback port nothing listens on),
# marked down by a few warm-up queries, then dnsperf at a fixed rate over
# UDP. Prints the log's bytes and lines per second during the run, for the
# default filter and for the packaged unit's. Bounded in time; zelvane is
# stopped (by PID) on the way out.
#
#   bench/outage_log.sh [BUILD_DIR]        # default build/release
#
# Environment: DUR (seconds, 10), QPS (dnsperf -Q, 10000), FILTERS (the
# ZELVANE_LOG values to run, separated by spaces).
set -euo pipefail

BUILD=${1:-build/release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZELVANE=$ROOT/$BUILD/src/zelvane
DUR=${DUR:-10}
QPS=${QPS:-10000}
FILTERS=${FILTERS:-info info,zelvane::dns::listener=warn,zelvane::routes=warn}

[[ -x $ZELVANE ]] || { echo "missing $ZELVANE" >&2; exit 2; }
command -v dnsperf >/dev/null || { echo "dnsperf not installed (apt-get install dnsperf)" >&2; exit 2; }

. "$ROOT/bench/lib.sh"

for i in $(seq 400); do echo "host$i.outage.example A"; done > "$WORK/queries.txt"

for filter in $FILTERS; do
  DNS_PORT=$(free_port)
  HTTP_PORT=$(free_port)
  DEAD_PORT=$(free_port)
  cat > "$WORK/zelvane.toml" <<TOML
[server]
listen = "127.0.0.1:$HTTP_PORT"
[dns]
listen = "127.0.0.1:$DNS_PORT"
[upstream]
strategy = "round-robin"
health = true
resolvers = [ { name = "gone", url = "http://127.0.0.1:$DEAD_PORT/dns-query" } ]
[cache]
enabled = false
max_entries = 0
max_ttl_secs = 0
TOML
  NO_COLOR=1 ZELVANE_LOG=$filter "$ZELVANE" --config "$WORK/zelvane.toml" > "$WORK/zelvane.out" 2>&1 &
  ZPID=$!
  PIDS+=("$ZPID")
  for _ in $(seq 100); do
    grep -q 'UDP DNS listener started' "$WORK/zelvane.out" && break
    sleep 0.05
  done
  # Three refused exchanges in a row mark the resolver down.
  for _ in $(seq 5); do dig +tries=1 +time=1 @127.0.0.1 -p "$DNS_PORT" warm.example A >/dev/null 2>&1 || true; done
  sleep 0.5
  before_bytes=$(stat -c %s "$WORK/zelvane.out")
  before_lines=$(wc -l < "$WORK/zelvane.out")
  dnsperf -s 127.0.0.1 -p "$DNS_PORT" -d "$WORK/queries.txt" -Q "$QPS" -l "$DUR" -c 8 -q 1000 \
    > "$WORK/dnsperf.out" 2>&1 || true
  # The lines a worker holds back come out within 50 ms.
  sleep 0.5
  after_bytes=$(stat -c %s "$WORK/zelvane.out")
  after_lines=$(wc -l < "$WORK/zelvane.out")
  kill "$ZPID"; wait "$ZPID" 2>/dev/null || true
  sent=$(sed -n 's/^ *Queries sent: *\([0-9]*\).*/\1/p' "$WORK/dnsperf.out")
  awk -v f="$filter" -v q="$sent" -v d="$DUR" -v r="$QPS" -v b=$((after_bytes - before_bytes)) \
      -v l=$((after_lines - before_lines)) \
      'BEGIN { printf "ZELVANE_LOG=%s: %s queries in %ss at -Q %s: %.0f log bytes/s, %.1f lines/s\n", f, q, d, r, b / d, l / d }' 
  grep -E 'ERROR|queries answered SERVFAIL' "$WORK/zelvane.out" | tail -n 3 | cut -c1-200
done
