#!/usr/bin/env bash
# One client that fills the DoT front with handshakes it never finishes, and
# another that wants answers: 127.0.0.2 holds HOLD (3000) connections, each
# with the first bytes of a ClientHello, opening a new one whenever the
# server closes one; meanwhile 127.0.0.1 sends QUERIES (100) DoT queries, ten
# at a time, each on a new TLS connection with a 3 s limit. Prints how many
# were answered, their latency (connect to answer: p50, p99, max), what the
# attacker held at the end and the service's connection figures.
#
#   bench/dot_client_share.sh [BINARY]      (default build/release/src/zelvane)
#
# The service runs with its shipped defaults (max_connections_per_client 256)
# against a local echo DoH upstream, descriptor limit 20,000.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
BIN=$(realpath "${1:-build/release/src/zelvane}")
HOLD=${HOLD:-3000}
QUERIES=${QUERIES:-100}
ulimit -n 20000

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

# The upstream: DoH POST in, the query back with QR set and no records.
up_port=$(free_port)
python3 - "$up_port" >/dev/null 2>&1 <<'EOF' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def do_POST(self):
        q = self.rfile.read(int(self.headers["Content-Length"]))
        a = q[:2] + bytes([q[2] | 0x80, 0x80]) + q[4:]
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(a)))
        self.end_headers()
        self.wfile.write(a)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
PIDS+=($!)

http_port=$(free_port)
dot_port=$(free_port)
metrics_port=$(free_port)
cat >"$WORK/zelvane.toml" <<EOF
[server]
listen = "127.0.0.1:$http_port"
tls_certificate = "$WORK/cert.pem"
tls_private_key = "$WORK/key.pem"
[dns]
listen = "127.0.0.1:$(free_port)"
[dot]
listen = "127.0.0.1:$dot_port"
[upstream]
strategy = "round-robin"
[[upstream.resolvers]]
name = "echo"
url = "http://127.0.0.1:$up_port/dns-query"
[cache]
enabled = false
max_entries = 1
max_ttl_secs = 1
[metrics]
listen = "127.0.0.1:$metrics_port"
EOF
ZELVANE_LOG=error "$BIN" --config "$WORK/zelvane.toml" >"$WORK/zelvane.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$metrics_port/metrics" >/dev/null 2>&1 && break
  sleep 0.1
done

python3 - "$dot_port" "$HOLD" "$QUERIES" "$WORK/cert.pem" "$metrics_port" <<'EOF'
import selectors, socket, ssl, struct, sys, threading, time, urllib.request
port, hold, queries, ca = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
metrics = f"http://127.0.0.1:{sys.argv[5]}/metrics"
hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x5a" * 3

def attacker_socket():
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s

sel = selectors.DefaultSelector()
pending = set()
def open_one():
    s = attacker_socket()
    sel.register(s, selectors.EVENT_WRITE)
    pending.add(s)

stop = threading.Event()
held = [0]
def attack():
    for _ in range(hold):
        open_one()
    while not stop.is_set():
        for key, ev in sel.select(0.05):
            s = key.fileobj
            if s in pending:
                pending.discard(s)
                try:
                    s.send(hello)
                    sel.modify(s, selectors.EVENT_READ)
                    held[0] += 1
                except OSError:
                    sel.unregister(s); s.close(); open_one()
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:  # closed by the server: take the place again
                sel.unregister(s); s.close(); held[0] -= 1
                if not stop.is_set():
                    open_one()
threading.Thread(target=attack, daemon=True).start()
time.sleep(3)

ctx = ssl.create_default_context(cafile=ca)
def query(i):
    name = b"".join(bytes([len(p)]) + p for p in [b"q%d" % i, b"bench", b"test"]) + b"\0"
    msg = struct.pack(">HHHHHH", i, 0x0100, 1, 0, 0, 0) + name + b"\0\1\0\1"
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as raw:
            raw.settimeout(max(0.01, 3 - (time.monotonic() - t0)))
            # Else Nagle holds the query behind the unacknowledged Finished.
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(struct.pack(">H", len(msg)) + msg)
                got = b""
                while len(got) < 2 or len(got) < 2 + struct.unpack(">H", got[:2])[0]:
                    chunk = s.recv(4096)
                    if not chunk:
                        return None
                    got += chunk
                return time.monotonic() - t0 if got[2:4] == msg[:2] else None
    except (OSError, ssl.SSLError):
        return None

from concurrent.futures import ThreadPoolExecutor
with ThreadPoolExecutor(10) as pool:
    lat = [r for r in pool.map(query, range(queries)) if r is not None]
still = held[0]
# The service's figures while the attacker still holds its connections.
figures = [l for l in urllib.request.urlopen(metrics, timeout=5).read().decode().splitlines()
           if l.startswith(("zelvane_connections_open{", "zelvane_connection_cap_reached_total{",
                            "zelvane_client_connections_limited_total{", "zelvane_tls_handshakes_dropped_total{"))
           and 'front="dot"' in l]
stop.set()
lat.sort()
def pct(p):
    return lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else float("nan")
print(f"answered {len(lat)}/{queries}; latency p50 {pct(0.5):.1f} ms, p99 {pct(0.99):.1f} ms, "
      f"max {(lat[-1] * 1000 if lat else float('nan')):.1f} ms; attacker held {still} of {hold}")
print("\n".join(figures))
EOF
