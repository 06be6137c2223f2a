#!/usr/bin/env bash
# DoH over TLS (HTTP/2) and DNS over TLS figures for running servers, each
# point measured ROUNDS times on every endpoint, rounds interleaved (A B, B A,
# ...) because the machine is shared and noisy. Prints one line per run and
# a median line per endpoint: requests/s (or connections/s), p50 latency
# where the tool gives it, and the serving process's CPU per request (the
# process listening on the port, utime+stime from /proc).
#
#   bench/tls_fronts.sh POINT LABEL=ENDPOINT [LABEL=ENDPOINT...]
#
#   h2       h2load, HTTP/2 over TLS, POST: H2_CONNS (128) x H2_STREAMS (8)
#   lat1     h2load, one connection, one stream: p50 latency   (ENDPOINT: URL)
#   h2new    h2load, a new TLS connection for every request (none resumed),
#            H2_CONNS (64) at a time from NEW_PROCS (4) loops  (ENDPOINT: URL)
#   h2burst  h2load, open loop: BURST_RATE (20000) new connections a second for
#            DUR, one request each; the figure is what was served over the
#            time it took (TCP listen-queue overflows, host-wide, on stderr)
#                                                              (ENDPOINT: URL)
#   dot      dnsperf -m dot, DOT_LEVEL (4:64:1024 = threads:clients:outstanding)
#                                                              (ENDPOINT: HOST:PORT)
#
# Environment: DUR (5 s per run), ROUNDS (3), THREADS (4, load tool threads),
# LOCK (a file to flock around each point, e.g. /tmp/zbench.lock; none by
# default). New connections with a DoH GET each, or TLS session resumption,
# are bench/tls_handshakes.sh's.
set -euo pipefail
(( $# > 1 )) || { sed -n '2,25p' "$0" >&2; exit 2; }
. "$(dirname "$0")/lib.sh"
point=$1; shift
DUR=${DUR:-5}
THREADS=${THREADS:-4}
for tool in h2load dnsperf nstat; do
  command -v $tool >/dev/null || { echo "tls_fronts: $tool is not installed" >&2; exit 2; }
done

# A query for example.com A (ID 0, RD), and a dnsperf list of 400 names.
printf '\0\0\1\0\0\1\0\0\0\0\0\0\7example\3com\0\0\1\0\1' >"$WORK/q.bin"
for i in $(seq 400); do echo "host$i.bench.test A"; done >"$WORK/names"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
listener_pid() {  # HOST:PORT or URL -> PID of the process listening there
  local hp=${1#*://}
  hp=${hp%%/*}
  ss -Hltnp "sport = :${hp##*:}" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
                                               else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The load tool's CPU over its run, in cores: near its thread count, the
# tool and not the server is what caps the figure.
tool_cores() {  # SECONDS
  awk -v s="$1" '{ print (s > 0) ? sprintf("%.1f", ($1 + $2) / s) : "-" }' "$WORK/tool.cpu" 2>/dev/null || echo -
}

# Each run prints "REQUESTS SECONDS P50_US TOOL_CORES" ("-" when not measured).
h2load_run() {  # URL CONNS STREAMS -> one run
  local log=$WORK/h2.log
  rm -f "$log"
  /usr/bin/time -f '%U %S' -o "$WORK/tool.cpu" timeout $((DUR + 30)) \
    h2load -D "$DUR" -c "$2" -m "$3" -t "$(( $2 < THREADS ? $2 : THREADS ))" -T 5 --log-file "$log" \
    -d "$WORK/q.bin" -H 'content-type: application/dns-message' -H 'accept: application/dns-message' "$1" \
    >"$WORK/h2.out" 2>&1 || true
  local ok secs p50
  ok=$(grep -oE '[0-9]+ succeeded' "$WORK/h2.out" | cut -d' ' -f1)
  secs=$(grep -oE 'finished in [0-9.]+m?s' "$WORK/h2.out" | awk '{ s = $3; f = (s ~ /ms$/) ? 1000 : 1;
         sub(/m?s$/, "", s); print s / f }')
  p50=$(awk -F'\t' '$2 ~ /^2/ { print $3 }' "$log" 2>/dev/null | median)
  echo "${ok:-0} ${secs:-0} $p50 $(tool_cores "${secs:-0}")"
}

# h2load makes one connection per client, so a run of clients that each
# send one request is a run of new connections: NEW_PROCS (4) such loops for
# DUR, H2_CONNS (64) connections at a time between them.
h2new_run() {  # URL CONNS
  local procs=${NEW_PROCS:-4}
  local n=$(( $2 / procs > 0 ? $2 / procs : 1 ))
  local end=$(( $(date +%s%N) + DUR * 1000000000 )) start
  start=$(date +%s%N)
  for i in $(seq "$procs"); do
    (
      done_=0
      while (( $(date +%s%N) < end )); do
        out=$(timeout 30 h2load -c "$n" -n "$n" -m 1 -t 1 -T 5 -d "$WORK/q.bin" \
          -H 'content-type: application/dns-message' -H 'accept: application/dns-message' "$1" 2>&1 || true)
        done_=$(( done_ + $(grep -oE '[0-9]+ succeeded' <<<"$out" | cut -d' ' -f1 || echo 0) ))
      done
      echo "$done_" >"$WORK/new.$i"
    ) &
  done
  wait
  local secs
  secs=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e9 }')
  echo "$(cat "$WORK"/new.* | awk '{ s += $1 } END { print s }') $secs - -"
  rm -f "$WORK"/new.*
}

h2burst_run() {  # URL
  local rate=${BURST_RATE:-20000} n over
  n=$(( rate * DUR ))
  over=$(nstat -az TcpExtListenOverflows | awk '/ListenOverflows/ { print $2 }')
  /usr/bin/time -f '%U %S' -o "$WORK/tool.cpu" timeout $((DUR + 60)) \
    h2load -t "$THREADS" -c "$n" -n "$n" -m 1 -r $(( rate / 10 )) --rate-period 100ms -T 10 \
    -d "$WORK/q.bin" -H 'content-type: application/dns-message' -H 'accept: application/dns-message' "$1" \
    >"$WORK/h2.out" 2>&1 || true
  echo "h2burst: listen overflows $(( $(nstat -az TcpExtListenOverflows | awk '/ListenOverflows/ { print $2 }') - over ))," \
    "$(grep -m1 'time for connect' "$WORK/h2.out" || echo 'h2load did not finish')" >&2
  local ok secs
  ok=$(grep -oE '[0-9]+ succeeded' "$WORK/h2.out" | cut -d' ' -f1)
  secs=$(grep -oE 'finished in [0-9.]+m?s' "$WORK/h2.out" | awk '{ s = $3; f = (s ~ /ms$/) ? 1000 : 1;
         sub(/m?s$/, "", s); print s / f }')
  echo "${ok:-0} ${secs:-0} - $(tool_cores "${secs:-0}")"
}

dot_run() {  # HOST:PORT
  local t c q
  IFS=: read -r t c q <<<"${DOT_LEVEL:-4:64:1024}"
  /usr/bin/time -f '%U %S' -o "$WORK/tool.cpu" timeout $((DUR + 30)) \
    dnsperf -m dot -s "${1%:*}" -p "${1##*:}" -d "$WORK/names" -T "$t" -c "$c" -q "$q" -l "$DUR" -t 5 \
    >"$WORK/dot.out" 2>&1 || true
  local ok secs
  ok=$(awk '/Queries completed:/ { print $3 }' "$WORK/dot.out")
  secs=$(awk '/Run time \(s\):/ { print $4 }' "$WORK/dot.out")
  echo "${ok:-0} ${secs:-0} - $(tool_cores "${secs:-0}")"
}

one() {  # ENDPOINT -> one run of the point
  case $point in
    h2) h2load_run "$1" "${H2_CONNS:-128}" "${H2_STREAMS:-8}" ;;
    lat1) h2load_run "$1" 1 1 ;;
    h2new) h2new_run "$1" "${H2_CONNS:-64}" ;;
    h2burst) h2burst_run "$1" ;;
    dot) dot_run "$1" ;;
    *) echo "tls_fronts: unknown point $point" >&2; exit 2 ;;
  esac
}

measure() {
  for round in $(seq "${ROUNDS:-3}"); do
    local eps=("$@")
    (( round % 2 == 0 )) && eps=($(printf '%s\n' "$@" | tac))
    for ep in "${eps[@]}"; do
      local label=${ep%%=*} target=${ep#*=} pid before after
      pid=$(listener_pid "$target")
      [ -n "$pid" ] || { echo "tls_fronts: nothing listens at $target" >&2; exit 1; }
      before=$(ticks "$pid")
      read -r n secs p50 tool < <(one "$target")
      after=$(ticks "$pid")
      # CPU ticks are 10 ms each.
      awk -v l="$label" -v r="$round" -v n="$n" -v s="$secs" -v p="$p50" -v t="$((after - before))" \
        -v lg="$tool" -v pt="$point" -v res="$WORK/results" 'BEGIN {
          q = (s > 0) ? n / s : 0; c = (n > 0) ? sprintf("%.1f", t * 10000 / n) : "-"
          printf "%s round %d %s: %.0f/s (%d in %.2f s), p50 %s us, server %s us CPU each, load tool %s cores\n",
                 pt, r, l, q, n, s, p, c, lg
          print l, q, p, c >> res }'
    done
  done
  for ep in "$@"; do
    local label=${ep%%=*}
    printf '%s median %s: %s/s, p50 %s us, server %s us CPU each\n' "$point" "$label" \
      "$(awk -v l="$label" '$1 == l { print $2 }' "$WORK/results" | median | xargs printf '%.0f')" \
      "$(awk -v l="$label" '$1 == l { print $3 }' "$WORK/results" | grep -v -- - | median)" \
      "$(awk -v l="$label" '$1 == l { print $4 }' "$WORK/results" | grep -v -- - | median)"
  done
}

if [ -n "${LOCK:-}" ]; then
  exec 9>"$LOCK"
  flock 9
fi
measure "$@"
