#!/usr/bin/env bash
# What connections that have not finished a TLS handshake cost zelvane in
# resident memory, and whether it comes back once they close. For each case
# a fresh zelvane (no resolvers, log level warn) is started; CONNS clients
# connect and send nothing (silent), a ClientHello less its last byte
# (partial), a whole one and nothing after (hello), or finish the handshake,
# make one exchange and stay idle (idle), with bench/tls_idle_clients.py,
# stay HOLD seconds, and close. VmRSS is sampled
# every second; printed: before, the peak while open, the peak's growth per
# connection, and SETTLE seconds after the close.
#
#   bench/tls_memory.sh [ZELVANE]      # default build/release/src/zelvane
#
# Cases: doh-tls and dot, silent, partial, hello and idle; doh-plain and tcp
# silent, for comparison. Environment: CONNS (2000), HOLD (5; under the 10 s
# handshake deadline and the DoT idle limit), SETTLE (10), CASES (all ten,
# e.g. "dot-silent doh-tls-partial").
# The descriptor limit is raised to its hard limit: the connection caps come
# from it.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
BIN=${1:-build/release/src/zelvane}
CONNS=${CONNS:-2000}
HOLD=${HOLD:-5}
SETTLE=${SETTLE:-10}
CASES=${CASES:-doh-tls-silent doh-tls-partial doh-tls-hello doh-tls-idle dot-silent dot-partial dot-hello dot-idle doh-plain-silent tcp-silent}
CLIENTS=$(dirname "$0")/tls_idle_clients.py
[[ -x $BIN ]] || { echo "tls_memory: no binary at $BIN" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)"
(( $(ulimit -n) > CONNS + 1000 )) || { echo "tls_memory: descriptor limit $(ulimit -n) too low for $CONNS" >&2; exit 2; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

one_case() {  # CASE
  local kind=${1%-*} mode=${1##*-} http dns dot pid target tls=""
  http=$(free_port); dns=$(free_port); dot=$(free_port)
  [[ $kind == doh-tls || $kind == dot ]] && tls="tls_certificate = \"$WORK/cert.pem\"
tls_private_key = \"$WORK/key.pem\""
  cat >"$WORK/zelvane.toml" <<EOF
[server]
listen = "127.0.0.1:$http"
$tls
[dns]
listen = "127.0.0.1:$dns"
[upstream]
strategy = "round-robin"
resolvers = []
[cache]
enabled = false
max_entries = 1
max_ttl_secs = 1
EOF
  [[ -n $tls ]] && printf '[dot]\nlisten = "127.0.0.1:%s"\n' "$dot" >>"$WORK/zelvane.toml"
  case $kind in
    doh-tls | doh-plain) target=$http ;;
    dot) target=$dot ;;
    tcp) target=$dns ;;
  esac
  NO_COLOR=1 ZELVANE_LOG=warn "$BIN" --config "$WORK/zelvane.toml" >"$WORK/zelvane.log" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 50); do
    ss -Hltn "sport = :$target" | grep -q . && break
    sleep 0.1
  done
  sleep 2
  local before peak after
  before=$(rss "$pid")
  ( while kill -0 "$pid" 2>/dev/null; do rss "$pid"; sleep 1; done ) >"$WORK/rss.log" &
  local sampler=$!
  # The clients hold their connections until their standard input ends.
  [[ $mode == idle ]] && mode=${kind%-tls}-idle
  coproc CLIENT { exec python3 "$CLIENTS" 127.0.0.1 "$target" "$CONNS" "$mode" $((HOLD + 60)); }
  local line
  read -r line <&"${CLIENT[0]}"
  sleep "$HOLD"
  peak=$(sort -n "$WORK/rss.log" | tail -1)
  local now
  now=$(rss "$pid")
  (( now > peak )) && peak=$now
  exec {CLIENT[1]}>&-
  read -r _ <&"${CLIENT[0]}" || true
  wait "$CLIENT_PID" 2>/dev/null || true
  sleep "$SETTLE"
  after=$(rss "$pid")
  kill "$sampler" 2>/dev/null || true
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v c="$1" -v l="$line" -v n="$CONNS" -v b="$before" -v p="$peak" -v a="$after" -v s="$SETTLE" 'BEGIN {
    printf "%-17s %s: rss_kb before %d, peak %d (%.1f KB per connection), %d s after the close %d (%+.1f MB)\n",
           c, l, b, p, (p - b) / n, s, a, (a - b) / 1024 }'
}

for c in $CASES; do one_case "$c"; done
