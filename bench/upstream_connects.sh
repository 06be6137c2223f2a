#!/usr/bin/env bash
# New upstream connections and CPU per query of a running zelvane under a
# UDP load: exactly N queries by dnsperf (after a one-second warm-up), the
# connect() calls of the process counted by perf, its utime+stime from /proc.
# With an HTTP/1.1 resolver, connects per query show how well the idle pool
# serves the next burst.
#
#   bench/upstream_connects.sh HOST:PORT PID
#
# Environment: N (100000 queries), LEVEL (4:64:1024 = threads:clients:
# outstanding), NAMES (a dnsperf query file, cycled to N lines; default:
# www.siteNNNN.com A), LOCK (a file to flock around the run; none by default).
set -euo pipefail
(( $# == 2 )) || { sed -n '2,12p' "$0" >&2; exit 2; }
host=${1%:*} port=${1##*:} pid=$2
N=${N:-100000}
IFS=: read -r threads clients outstanding <<<"${LEVEL:-4:64:1024}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -n "${NAMES:-}" ]; then
  python3 -c 'import itertools,sys; src=[l for l in open(sys.argv[1]) if l.strip()]; sys.stdout.writelines(itertools.islice(itertools.cycle(src), int(sys.argv[2])))' "$NAMES" "$N" >"$tmp/q"
else
  for ((i = 0; i < N; i++)); do printf 'www.site%04d.com A\n' $((i % 400)); done >"$tmp/q"
fi
load() { timeout "$1" dnsperf -s "$host" -p "$port" -d "$tmp/q" -T "$threads" -c "$clients" -q "$outstanding" -n 1 -l "$2"; }
run() {
  load 10 1 >/dev/null 2>&1 || true
  read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$pid/stat")
  perf stat -x, -e syscalls:sys_enter_connect -p "$pid" -o "$tmp/perf" &
  local perf_pid=$!
  sleep 0.3
  load 120 100 >"$tmp/dnsperf" 2>&1
  kill -INT "$perf_pid"; wait "$perf_pid" || true
  read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$pid/stat")
  local sent connects
  sent=$(awk '/Queries sent/{print $3}' "$tmp/dnsperf")
  connects=$(awk -F, '/sys_enter_connect/{print $1}' "$tmp/perf")
  awk -v sent="$sent" -v c="$connects" -v t=$(( u1 - u0 + s1 - s0 )) -v hz="$(getconf CLK_TCK)" \
    -v qps="$(awk '/Queries per second/{print $4}' "$tmp/dnsperf")" 'BEGIN {
      printf "queries=%d connects=%d connects_per_100k=%.0f cpu_us_per_query=%.2f qps=%.0f\n",
        sent, c, c * 100000 / sent, t * 1e6 / hz / sent, qps }'
}
if [ -n "${LOCK:-}" ]; then
  exec 9>"$LOCK"; flock 9
fi
run
