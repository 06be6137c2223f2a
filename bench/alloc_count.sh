#!/usr/bin/env bash
# Heap allocations per forwarded query, per front: zelvane runs under the
# counting shim (bench/alloc_count.c) against whatever upstream CONFIG names,
# which must be running. For each front it runs zelvane twice, with the same
# start-up and the same load shape, once with BASE queries and once with
# QUERIES, and prints (allocs_big - allocs_small) / (answered_big -
# answered_small): start-up, the load's connections (client and upstream,
# TLS handshakes included) and shutdown cancel out.
#
#   bench/alloc_count.sh ZELVANE CONFIG [FRONT...]     # FRONT: udp tcp doh (default all three)
#
# Environment: SHIM (the shim, default build/bench/bench/libzelvane_alloc_count.so),
# QUERIES (100000), BASE (10000), LOAD (dnsperf THREADS:CLIENTS:OUTSTANDING,
# 1:16:128; for doh, CLIENTS is h2load's connections, HTTP/1.1, one request
# in flight each), DNS and HTTP (127.0.0.1:5353 and 127.0.0.1:8080, as in
# CONFIG). ZELVANE_LOG and the like pass through to zelvane.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(readlink -f "${1:?usage: alloc_count.sh ZELVANE CONFIG [FRONT...]}")
CONF=$(readlink -f "${2:?usage: alloc_count.sh ZELVANE CONFIG [FRONT...]}")
shift 2
FRONTS=("$@")
[[ ${#FRONTS[@]} -gt 0 ]] || FRONTS=(udp tcp doh)
SHIM=$(readlink -f "${SHIM:-$ROOT/build/bench/bench/libzelvane_alloc_count.so}")
QUERIES=${QUERIES:-100000}
BASE=${BASE:-10000}
IFS=: read -r THREADS CLIENTS OUTSTANDING <<<"${LOAD:-1:16:128}"
DNS=${DNS:-127.0.0.1:5353}
HTTP=${HTTP:-127.0.0.1:8080}
NAMES=400

[[ -f $SHIM ]] || { echo "missing $SHIM (cmake -DZELVANE_BENCH=ON, target zelvane_alloc_count)" >&2; exit 2; }
for tool in dnsperf h2load curl; do
  command -v $tool >/dev/null || { echo "$tool not installed" >&2; exit 2; }
done
(( QUERIES % NAMES == 0 && BASE % NAMES == 0 && QUERIES > BASE )) ||
  { echo "QUERIES > BASE, both multiples of $NAMES" >&2; exit 2; }

. "$ROOT/bench/lib.sh"

for i in $(seq $NAMES); do echo "q$i.alloc.test A"; done >"$WORK/queries.txt"
# The DoH body: a query for q1.alloc.test A, ID 0, RD set.
printf '\0\0\1\0\0\1\0\0\0\0\0\0\2q1\5alloc\4test\0\0\1\0\1' >"$WORK/query.bin"

# run FRONT N: starts zelvane, sends N queries, stops it; sets ALLOCS, FREES and ANSWERED.
run() {
  local front=$1 n=$2 out=$WORK/counts answered
  rm -f "$out"
  ZELVANE_ALLOC_COUNT_OUT=$out LD_PRELOAD=$SHIM "$BIN" --config "$CONF" >"$WORK/zelvane.log" 2>&1 </dev/null &
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq 100); do curl -sf -o /dev/null "http://$HTTP/health" && break; sleep 0.1; done
  case $front in
    udp | tcp)
      answered=$(timeout 300 dnsperf -m "$front" -s "${DNS%:*}" -p "${DNS##*:}" -d "$WORK/queries.txt" \
        -n $((n / NAMES)) -T "$THREADS" -c "$CLIENTS" -q "$OUTSTANDING" -t 2 2>&1 |
        sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p') ;;
    doh)
      answered=$(timeout 300 h2load --h1 -n "$n" -c "$CLIENTS" -t "$THREADS" -d "$WORK/query.bin" \
        -H 'content-type: application/dns-message' -H 'accept: application/dns-message' \
        "http://$HTTP/dns-query" 2>&1 | sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p') ;;
  esac
  kill "$pid"
  wait "$pid" || true
  [[ -s $out ]] || { echo "no counts from zelvane; its log:" >&2; tail -5 "$WORK/zelvane.log" >&2; exit 1; }
  read -r ALLOCS FREES < <(sed -n 's/.* free=\([0-9]*\) free_null=[0-9]* allocs=\([0-9]*\)/\2 \1/p' "$out")
  ANSWERED=${answered:-0}
}

printf '%-5s %10s %12s %12s %10s %12s %12s %12s %12s\n' front base_ans base_allocs base_frees answered allocs frees \
  allocs/query frees/query
for front in "${FRONTS[@]}"; do
  run "$front" "$BASE"
  a1=$ALLOCS f1=$FREES n1=$ANSWERED
  run "$front" "$QUERIES"
  a2=$ALLOCS f2=$FREES n2=$ANSWERED
  (( n2 > n1 )) || { echo "$front: $n1 then $n2 answered; no figure" >&2; continue; }
  awk -v fr="$front" -v n1="$n1" -v a1="$a1" -v f1="$f1" -v n2="$n2" -v a2="$a2" -v f2="$f2" 'BEGIN {
    printf "%-5s %10d %12d %12d %10d %12d %12d %12.2f %12.2f\n", fr, n1, a1, f1, n2, a2, f2,
      (a2 - a1) / (n2 - n1), (f2 - f1) / (n2 - n1) }'
done
