#!/usr/bin/env python3
"""A burst of identical queries while the resolver is slow: how many exchanges
the resolver sees, and what the clients get.

Starts the scripted upstream (answers held --delay-ms, default 3000) and
ZELVANE in front of it with the cache on and metrics, all on loopback; sends
QUERIES identical UDP queries (burst.example A) spread over CLIENTS source
addresses (127.0.0.1, 127.0.0.2, ...), collects the replies for up to
delay + 5 s, and prints answers and SERVFAILs (with the slowest SERVFAIL's
time) and zelvane's upstream exchanges from its metrics. Both processes are
stopped by PID on the way out.

    bench/coalesce_burst.py ZELVANE [--queries 3000] [--clients 1] [--delay-ms 3000]
        [--upstream build/bench/tests/support/scripted_upstream]
"""
import argparse
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    while True:
        t = socket.socket()
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            pass
        finally:
            u.close()
            t.close()


def query(qid):
    name = b"".join(bytes([len(l)]) + l for l in b"burst.example".split(b".")) + b"\0"
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1)


def wait_for(path, text, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        with open(path) as f:
            found = re.search(text, f.read())
        if found:
            return found
        time.sleep(0.05)
    raise RuntimeError(f"no {text!r} in {path}")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("zelvane")
    ap.add_argument("--queries", type=int, default=3000)
    ap.add_argument("--clients", type=int, default=1)
    ap.add_argument("--delay-ms", type=int, default=3000)
    ap.add_argument("--upstream", default=os.path.join(root, "build/bench/tests/support/scripted_upstream"))
    args = ap.parse_args()

    work = tempfile.mkdtemp()
    procs = []
    try:
        up_out = os.path.join(work, "upstream.out")
        procs.append(subprocess.Popen([args.upstream, "--delay-ms", str(args.delay_ms)],
                                      stdout=open(up_out, "w"), stderr=subprocess.STDOUT))
        up_addr = wait_for(up_out, r"listening on (\S+)").group(1)
        dns_port, http_port, metrics_port = free_port(), free_port(), free_port()
        config = os.path.join(work, "zelvane.toml")
        with open(config, "w") as f:
            f.write(f"""[server]
listen = "127.0.0.1:{http_port}"
[dns]
listen = "127.0.0.1:{dns_port}"
[upstream]
strategy = "round-robin"
resolvers = [ {{ name = "bench", url = "http://{up_addr}/dns-query" }} ]
[cache]
enabled = true
max_entries = 10000
max_ttl_secs = 3600
[metrics]
listen = "127.0.0.1:{metrics_port}"
""")
        z_out = os.path.join(work, "zelvane.out")
        env = dict(os.environ, ZELVANE_LOG="warn", NO_COLOR="1")
        procs.append(subprocess.Popen([args.zelvane, "--config", config], stdout=open(z_out, "w"),
                                      stderr=subprocess.STDOUT, env=env))
        time.sleep(1)

        socks = []
        for c in range(args.clients):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((f"127.0.0.{c + 1}", 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
            socks.append(s)
        began = time.time()
        for i in range(args.queries):
            socks[i % len(socks)].sendto(query(i % 65536), ("127.0.0.1", dns_port))
            if i % 100 == 99:
                time.sleep(0.002)  # no queue on loopback overflows
        sent_in = time.time() - began
        answers = servfails = 0
        slowest_servfail = 0.0
        deadline = began + args.delay_ms / 1000 + 5
        while answers + servfails < args.queries and time.time() < deadline:
            ready, _, _ = select.select(socks, [], [], 0.5)
            for s in ready:
                data = s.recv(4096)
                if len(data) >= 4 and data[3] & 0x0F == 2:
                    servfails += 1
                    slowest_servfail = max(slowest_servfail, time.time() - began)
                else:
                    answers += 1
        metrics = urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics").read().decode()
        exchanges = sum(float(m) for m in re.findall(r'^zelvane_upstream_exchanges_total\{[^}]*\} (\S+)', metrics, re.M))
        refused = re.search(r"^zelvane_cache_coalesce_refused_total (\S+)", metrics, re.M)
        print(f"queries {args.queries} from {args.clients} address(es), sent in {sent_in:.2f} s; "
              f"upstream delay {args.delay_ms} ms")
        print(f"answers {answers}, SERVFAIL {servfails} (the last after {slowest_servfail:.3f} s), "
              f"no reply {args.queries - answers - servfails}")
        print(f"upstream exchanges {exchanges:.0f}; coalesce_refused {refused.group(1) if refused else 'n/a'}")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
