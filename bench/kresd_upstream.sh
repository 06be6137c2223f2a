#!/usr/bin/env bash
# zelvane in front of Knot Resolver's DoH server (HTTP/2 over TLS) under
# concurrent load: dnsperf over UDP (16 clients x 256 outstanding) and over
# TCP (one connection pipelining 64), then the SERVFAIL count of each run and
# the streams kresd refused ("stream N incomplete, refusing"). kresd answers
# from a local policy (A 192.0.2.1 for every name) and sends no query of its
# own. All on loopback; every run is bounded in time, and both servers are
# stopped (by PID) on the way out.
#
#   bench/kresd_upstream.sh [ZELVANE_BINARY]   # default build/bench/src/zelvane
#
# Environment: QUERIES (per run, 10000), UDP_CLIENTS (16), UDP_OUTSTANDING
# (256), TCP_OUTSTANDING (64), MODES ("udp tcp").
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZELVANE=${1:-$ROOT/build/bench/src/zelvane}
QUERIES=${QUERIES:-10000}
UDP_CLIENTS=${UDP_CLIENTS:-16}
UDP_OUTSTANDING=${UDP_OUTSTANDING:-256}
TCP_OUTSTANDING=${TCP_OUTSTANDING:-64}
MODES=${MODES:-udp tcp}

[[ -x $ZELVANE ]] || { echo "missing $ZELVANE (cmake --preset bench && cmake --build build/bench)" >&2; exit 2; }
for tool in kresd dnsperf openssl; do
  command -v "$tool" >/dev/null || { echo "$tool not installed (scripts/setup.sh)" >&2; exit 2; }
done

. "$ROOT/bench/lib.sh"

# A self-signed certificate for 127.0.0.1, which zelvane trusts through SSL_CERT_FILE.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 2 \
  -subj /CN=127.0.0.1 -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null

KRESD_PORT=$(free_port)
mkdir -p "$WORK/cache"
# The unloaded modules are those that would query the Internet by themselves.
cat > "$WORK/kresd.conf" <<LUA
log_groups({ 'doh' })
modules.unload('priming')
modules.unload('detect_time_skew')
modules.unload('detect_time_jump')
modules.unload('ta_signal_query')
modules.unload('ta_sentinel')
trust_anchors.remove('.')
net.listen('127.0.0.1', $KRESD_PORT, { kind = 'doh2' })
net.tls('$WORK/cert.pem', '$WORK/key.pem')
cache.open(10 * MB, 'lmdb://$WORK/cache')
policy.add(policy.all(policy.ANSWER({ [kres.type.A] = { rdata = kres.str2ip('192.0.2.1'), ttl = 300 } }, true)))
policy.add(policy.all(policy.DENY))
LUA
kresd -n -c "$WORK/kresd.conf" "$WORK" > "$WORK/kresd.log" 2>&1 &
PIDS+=($!)

DNS_PORT=$(free_port)
HTTP_PORT=$(free_port)
cat > "$WORK/zelvane.toml" <<TOML
[server]
listen = "127.0.0.1:$HTTP_PORT"
[dns]
listen = "127.0.0.1:$DNS_PORT"
[upstream]
strategy = "round-robin"
resolvers = [ { name = "kresd", url = "https://127.0.0.1:$KRESD_PORT/dns-query" } ]
[cache]
enabled = false
max_entries = 1
max_ttl_secs = 1
TOML
SSL_CERT_FILE=$WORK/cert.pem ZELVANE_LOG=warn NO_COLOR=1 "$ZELVANE" --config "$WORK/zelvane.toml" \
  > "$WORK/zelvane.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  dig +tries=1 +time=1 @127.0.0.1 -p "$DNS_PORT" warm.example A 2>/dev/null | grep -q '192.0.2.1' && break
  sleep 0.1
done

for i in $(seq "$QUERIES"); do echo "host$i.kresd.example A"; done > "$WORK/queries.txt"

refused() { grep -c 'incomplete, refusing (begin_headers_callback)' "$WORK/kresd.log" || true; }
echo "zelvane $ZELVANE -> kresd $(kresd --version | head -1) on https://127.0.0.1:$KRESD_PORT, $QUERIES queries per run"
for mode in $MODES; do
  if [[ $mode == udp ]]; then c=$UDP_CLIENTS q=$UDP_OUTSTANDING; else c=1 q=$TCP_OUTSTANDING; fi
  before=$(refused)
  timeout 120 dnsperf -m "$mode" -s 127.0.0.1 -p "$DNS_PORT" -d "$WORK/queries.txt" -n 1 -c "$c" -q "$q" -t 5 \
    > "$WORK/$mode.out" 2>&1 || true
  after=$(refused)
  echo "== $mode: dnsperf -c $c -q $q"
  grep -E 'Queries (sent|completed|lost)|Response codes' "$WORK/$mode.out" || cat "$WORK/$mode.out"
  echo "  streams kresd refused: $((after - before))"
done
echo "== zelvane WARN/ERROR lines: $(grep -cE ' (WARN|ERROR) ' "$WORK/zelvane.log" || true)"
grep -E ' (WARN|ERROR) ' "$WORK/zelvane.log" | sed 's/^[^ ]* *//; s/query=[^ ]*//' | sort | uniq -c | sort -rn | head -5
