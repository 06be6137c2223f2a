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
