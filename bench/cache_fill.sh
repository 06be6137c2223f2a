#!/usr/bin/env bash
# Fills a running server's answer cache with distinct names and samples its
# resident memory: what one entry costs, and that memory stays flat once the
# cache is at max_entries however many names follow. dnsperf (UDP) sends each
# of NAMES generated names once (nNNNNNNN.fill.test A), in two passes: the
# first FIRST names (set it to max_entries), then the rest. VmRSS of PID is
# printed before, after each pass and SETTLE seconds later, and sampled every
# second into a log whose high-water mark is printed too.
#
#   bench/cache_fill.sh PID [HOST PORT]     # default 127.0.0.1 5353
#   bench/cache_fill.sh --serve ZELVANE     # starts its own, see below
#
# With --serve it starts the scripted upstream (UPSTREAM, default
# build/bench/tests/support/scripted_upstream), answering every name with
# ANSWER_BYTES of TXT records when set (61603: names in a zone whose owner
# makes each answer 60 kB), and ZELVANE in front of it with the shipped
# [cache] section (max_entries MAX_ENTRIES, 10000; max_bytes MAX_BYTES when
# set), all on loopback; then fills it as above, prints the cache figures
# from its metrics, and stops both. The reproducer of a cache bounded only
# by entries: NAMES=12000 FIRST=10000 ANSWER_BYTES=61603.
#
# Environment: NAMES (1000000), FIRST (100000), CLIENTS (dnsperf -c, 16),
# OUTSTANDING (dnsperf -q, 256), THREADS (dnsperf -T, 4), MAXSECS (per pass,
# 120: dnsperf -l), SETTLE (5), OUT (working folder, a fresh temporary one).
# The name list itself is written by `bench/cache_fill.sh --names N FILE`.
set -euo pipefail

names() {  # N FILE
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "n%07d.fill.test A\n", i }' >"$2"
}

if [[ ${1:-} == --names ]]; then
  names "$2" "$3"
  exit 0
fi

if [[ ${1:-} == --serve ]]; then
  ZELVANE=${2:?usage: cache_fill.sh --serve ZELVANE}
  ROOT=$(cd "$(dirname "$0")/.." && pwd)
  UPSTREAM=${UPSTREAM:-$ROOT/build/bench/tests/support/scripted_upstream}
  for bin in "$ZELVANE" "$UPSTREAM"; do [[ -x $bin ]] || { echo "missing $bin" >&2; exit 2; }; done
  . "$ROOT/bench/lib.sh"
  upstream_args=(--threads 2)
  [[ -n ${ANSWER_BYTES:-} ]] && upstream_args+=(--answer-bytes "$ANSWER_BYTES")
  "$UPSTREAM" "${upstream_args[@]}" >"$WORK/upstream.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q '^listening on ' "$WORK/upstream.out" && break; sleep 0.05; done
  UP_ADDR=$(sed -n 's/^listening on //p' "$WORK/upstream.out")
  [[ -n $UP_ADDR ]] || { echo "scripted_upstream did not start" >&2; exit 1; }
  DNS_PORT=$(free_port)
  HTTP_PORT=$(free_port)
  METRICS_PORT=$(free_port)
  cat >"$WORK/zelvane.toml" <<TOML
[server]
listen = "127.0.0.1:$HTTP_PORT"
[dns]
listen = "127.0.0.1:$DNS_PORT"
[upstream]
strategy = "round-robin"
resolvers = [ { name = "bench", url = "http://$UP_ADDR/dns-query" } ]
[cache]
enabled = true
max_entries = ${MAX_ENTRIES:-10000}
max_ttl_secs = 3600
stale_secs = 86400
prefetch = true
${MAX_BYTES:+max_bytes = $MAX_BYTES}
[metrics]
listen = "127.0.0.1:$METRICS_PORT"
TOML
  ZELVANE_LOG=info,zelvane::dns::listener=warn,zelvane::routes=warn "$ZELVANE" --config "$WORK/zelvane.toml" >"$WORK/zelvane.out" 2>&1 &
  ZPID=$!
  PIDS+=("$ZPID")
  for _ in $(seq 100); do grep -q " zelvane: listening addr=" "$WORK/zelvane.out" && break; sleep 0.05; done
  sleep 0.5
  grep -m1 'answer cache enabled' "$WORK/zelvane.out" || true
  OUT=${OUT:-$WORK} bash "$0" "$ZPID" 127.0.0.1 "$DNS_PORT"
  curl -s "http://127.0.0.1:$METRICS_PORT/metrics" | grep -E '^zelvane_cache_(entries|bytes|evictions_total) ' || true
  exit 0
fi

PID=${1:?usage: cache_fill.sh PID [HOST PORT]}
HOST=${2:-127.0.0.1}
PORT=${3:-5353}
NAMES=${NAMES:-1000000}
FIRST=${FIRST:-100000}
CLIENTS=${CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-256}
THREADS=${THREADS:-4}
MAXSECS=${MAXSECS:-120}
SETTLE=${SETTLE:-5}
OUT=${OUT:-$(mktemp -d)}
command -v dnsperf >/dev/null || { echo "dnsperf not installed (apt-get install dnsperf)" >&2; exit 2; }
[[ -r /proc/$PID/status ]] || { echo "no process $PID" >&2; exit 2; }

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$PID/status"; }

names "$NAMES" "$OUT/all.txt"
head -n "$FIRST" "$OUT/all.txt" >"$OUT/first.txt"
tail -n +"$((FIRST + 1))" "$OUT/all.txt" >"$OUT/rest.txt"

( start=$SECONDS
  while kill -0 "$PID" 2>/dev/null; do echo "$((SECONDS - start)) $(rss)"; sleep 1; done ) >"$OUT/rss.log" &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true' EXIT

pass() {  # FILE LABEL
  timeout $((MAXSECS + 30)) dnsperf -s "$HOST" -p "$PORT" -d "$1" -n 1 -l "$MAXSECS" -c "$CLIENTS" \
    -q "$OUTSTANDING" -T "$THREADS" -t 5 >"$OUT/$2.dnsperf" 2>&1 || true
  grep -E "Queries (sent|completed|lost)|Queries per second" "$OUT/$2.dnsperf" | sed "s/^ */  $2: /"
}

before=$(rss)
echo "rss_kb before: $before"
pass "$OUT/first.txt" first
first=$(rss)
echo "rss_kb after the first $FIRST names: $first ($(((first - before) * 1024 / FIRST)) bytes per name)"
pass "$OUT/rest.txt" rest
rest=$(rss)
echo "rss_kb after all $NAMES names: $rest"
sleep "$SETTLE"
echo "rss_kb ${SETTLE}s later: $(rss)"
echo "rss_kb high-water (1 s samples): $(awk '$2 > m { m = $2 } END { print m }' "$OUT/rss.log")"
echo "samples: $OUT/rss.log"
