#!/usr/bin/env bash
# What a pipelining TCP client pays per answer against each running server:
# dnsperf -m tcp (with -v, as the side-by-side bench runs it) for DUR seconds
# per endpoint, and over a window in its middle, measured with nothing
# attached: answers/s, the CPU of dnsperf's sender and receiver threads per
# query, and the server's CPU per query. Then, with perf attached (it slows
# both a little): the wake-ups dnsperf's threads make into the server's
# threads per query (sched:sched_waking). A server that lets its threads fall
# asleep between queries makes the client's sendto() pay for waking them, and
# a client whose sender thread is at 100 % is paced by that cost.
#
#   bench/tcp_client_cost.sh HOST:PORT [HOST:PORT...]
#
# Environment: DUR (6 s per endpoint), LEVEL (dnsperf THREADS:CLIENTS:OUTSTANDING,
# 4:64:1024), QUERIES (a dnsperf data file, required). The server is the
# process listening on the port. Loopback servers only; run it under the
# shared bench lock.
set -euo pipefail
(( $# > 0 )) || { sed -n '2,16p' "$0" >&2; exit 2; }
: "${QUERIES:?set QUERIES to a dnsperf data file}"
DUR=${DUR:-6}
IFS=: read -r threads clients outstanding <<<"${LEVEL:-4:64:1024}"
WORK=$(mktemp -d /dev/shm/tcp_client_cost.XXXXXX)
DP=
trap '[[ -n $DP ]] && kill "$DP" 2>/dev/null; rm -rf "$WORK"' EXIT

# tid utime+stime(ticks) runtime(ns) of every thread of $1
threads_of() { for t in /proc/"$1"/task/*; do echo "${t##*/} $(($(cut -d' ' -f14 "$t/stat") + $(cut -d' ' -f15 "$t/stat"))) $(cut -d' ' -f1 "$t/schedstat")"; done; }
ticks_of() { echo $(($(cut -d' ' -f14 /proc/"$1"/stat) + $(cut -d' ' -f15 /proc/"$1"/stat))); }

for ep in "$@"; do
  host=${ep%:*} port=${ep##*:}
  server=$(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
  [[ -n $server ]] || { echo "$ep: nothing listens there" >&2; continue; }
  args=(-m tcp -s "$host" -p "$port" -d "$QUERIES" -T "$threads" -c "$clients" -q "$outstanding" -t 2 -b 4096)
  timeout 30 dnsperf "${args[@]}" -l 1 >/dev/null 2>&1 || true   # warms a cache
  timeout $((DUR + 30)) dnsperf "${args[@]}" -l "$DUR" -v >"$WORK/v" 2>&1 &
  DP=$!
  sleep 1
  gen=$(pgrep -P "$DP" -x dnsperf) || { echo "$ep: dnsperf did not start" >&2; kill "$DP"; DP=; continue; }
  n0=$(grep -c '^>' "$WORK/v" || true); t0=$(date +%s.%N); threads_of "$gen" >"$WORK/a"; s0=$(ticks_of "$server")
  sleep 1.5
  n1=$(grep -c '^>' "$WORK/v" || true); t1=$(date +%s.%N); threads_of "$gen" >"$WORK/b"; s1=$(ticks_of "$server")
  wakes=
  if command -v perf >/dev/null; then
    # sched_waking fires in the waker's context: these are dnsperf's wake-ups.
    perf record -q -e sched:sched_waking -o "$WORK/w" -p "$gen" -- sleep 0.5 >/dev/null 2>&1 || true
    comm=$(cut -c1-15 /proc/"$server"/comm)
    wakes=$(perf script -i "$WORK/w" 2>/dev/null | grep -c "comm=$comm" || true)
    wn=$(perf script -i "$WORK/w" -F time 2>/dev/null | awk 'NR==1{a=$1} {b=$1} END{print b-a}')
  fi
  wait "$DP" || true; DP=
  hz=$(getconf CLK_TCK)
  join <(sort "$WORK/a") <(sort "$WORK/b") | python3 -c '
import sys, json
n, secs, hz, sticks, wakes, wspan, ep = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6], sys.argv[7]
rows = [l.split() for l in sys.stdin]
# dnsperf starts a receiver then a sender per thread: busy threads in tid order
busy = sorted((int(r[0]), (int(r[4]) - int(r[2])) / 1e9) for r in rows if int(r[4]) > int(r[2]))
busy = [b for b in busy if b[1] > 0.05 * secs]
recv = [b[1] for b in busy[0::2]]; send = [b[1] for b in busy[1::2]]
qps = n / secs
out = {"endpoint": ep, "qps": round(qps), "sender_busy": [round(s / secs, 2) for s in send],
       "client_sender_us_per_q": round(sum(send) / n * 1e6, 2) if n else None,
       "client_receiver_us_per_q": round(sum(recv) / n * 1e6, 2) if n else None,
       "server_us_per_q": round(sticks / hz / n * 1e6, 2) if n else None}
if wakes and wspan:
    # the traced half second runs slower than the clean window; per query at the clean rate is a floor
    out["client_wakes_server_per_s"] = round(int(wakes) / max(float(wspan), 0.1))
    out["client_wakes_server_per_q"] = round(out["client_wakes_server_per_s"] / qps, 3) if qps else None
print(json.dumps(out))
' "$((n1 - n0))" "$(echo "$t1 - $t0" | bc)" "$hz" "$((s1 - s0))" "${wakes:-}" "${wn:-}" "$ep"
done
