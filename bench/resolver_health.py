#!/usr/bin/env python3
"""Latency through zelvane's UDP front when resolvers fail or slow down.

Starts the built zelvane with two or more resolvers on loopback, sends
queries at a steady rate (20 qps for 30 s by default), waits for each as a
stub would (5 s, like glibc and dig) and prints p50/p90/p99/max, how many
took over 100 ms, SERVFAIL and timeout counts (and when the replies that
came too late came), for the whole run and for the part after the first 5 s.
Quantiles are nearest-rank over the answered queries: with exactly half the
queries sent to a bad resolver first, p50 is the slowest of the good half.

  bench/resolver_health.py [--build build/bench] [--zelvane PATH]
                           [--scenario unreachable,slow,all-unreachable]
                           [--qps 20] [--duration 30] [--client-timeout 5]
                           [--slow-ms 2000] [--extra-toml TEXT] [--markdown]

Scenarios:
  unreachable      one resolver whose connect hangs, one healthy
  slow             one answering after --slow-ms, one fast
  all-unreachable  every resolver's connect hangs

The resolver whose connect hangs is a listening socket with backlog 0 whose
accept queue is held full by a connection never accepted: Linux then drops
further SYNs, so connect waits for the client's connect timeout. The
upstreams are scripted_upstream from the build. Every process started is
stopped (by PID) on the way out, and every run is bounded in time.
"""

import argparse
import os
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from ports import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Blackhole:
    """A TCP port on which connect hangs: its accept queue is full."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        # With backlog 0 one connection fills the queue; take a second in
        # case the kernel counts differently, until one no longer completes.
        for _ in range(4):
            s = socket.socket()
            s.settimeout(0.3)
            try:
                s.connect(("127.0.0.1", self.port))
                self.fillers.append(s)
            except OSError:
                s.close()
                break
        else:
            raise RuntimeError("could not fill the accept queue")

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


class Processes:
    def __init__(self):
        self.procs = []

    def start(self, argv, env=None, out=None):
        p = subprocess.Popen(argv, env=env, stdout=out or subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


def start_upstream(procs, binary, delay_ms=0):
    argv = [binary, "--threads", "2"]
    if delay_ms:
        argv += ["--delay-ms", str(delay_ms)]
    p = procs.start(argv)
    line = p.stdout.readline().decode().strip()
    if not line.startswith("listening on "):
        raise RuntimeError(f"scripted_upstream did not start: {line!r}")
    return line[len("listening on "):]


def query(qid, name):
    head = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return head + labels + struct.pack(">HH", 1, 1)


def quantile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(q * len(sorted_values) + 0.999999) - 1))
    return sorted_values[k]


def load(port, qps, duration, client_timeout, grace=5.0):
    """Sends at a fixed rate. Per query: [send offset s, latency ms or None,
    rcode or None, late answer ms or None]: a reply after the client timeout
    counts as a timeout, and when it came (within `grace` more) is kept apart."""
    sel = selectors.DefaultSelector()
    results = []
    pending = {}
    start = time.perf_counter()
    n = int(qps * duration)
    sent = 0
    while sent < n or pending:
        now = time.perf_counter()
        while sent < n and now >= start + sent / qps:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setblocking(False)
            qid = (sent * 7919 + 1) & 0xFFFF
            s.sendto(query(qid, f"q{sent}.health.bench.example"), ("127.0.0.1", port))
            t = time.perf_counter()
            sel.register(s, selectors.EVENT_READ)
            pending[s] = (len(results), t, qid)
            results.append([t - start, None, None, None])
            sent += 1
        for s, (k, t, _) in list(pending.items()):
            if now - t >= client_timeout + grace:
                sel.unregister(s)
                s.close()
                del pending[s]
        next_send = start + sent / qps if sent < n else now + 0.05
        wait = max(0.0, min(next_send - time.perf_counter(), 0.05))
        for key, _ in sel.select(wait):
            s = key.fileobj
            try:
                data = s.recv(65535)
            except OSError:
                continue
            k, t, qid = pending[s]
            ms = (time.perf_counter() - t) * 1000
            if len(data) >= 4 and struct.unpack(">H", data[:2])[0] == qid:
                if ms <= client_timeout * 1000:
                    results[k][1] = ms
                    results[k][2] = data[3] & 0x0F
                else:
                    results[k][3] = ms
                sel.unregister(s)
                s.close()
                del pending[s]
    sel.close()
    return results


def summary(results, after=0.0):
    part = [r for r in results if r[0] >= after]
    answered = sorted(r[1] for r in part if r[1] is not None)
    servfail = sorted(r[1] for r in part if r[2] == 2)
    timeouts = sum(1 for r in part if r[1] is None)
    late = sorted(r[3] for r in part if r[3] is not None)
    return {
        "queries": len(part),
        "p50": quantile(answered, 0.5),
        "p90": quantile(answered, 0.9),
        "p99": quantile(answered, 0.99),
        "max": answered[-1] if answered else float("nan"),
        "over_100ms": sum(1 for v in answered if v > 100),
        "servfail": len(servfail),
        "servfail_max": servfail[-1] if servfail else float("nan"),
        "servfail_under_10ms": sum(1 for v in servfail if v < 10),
        "timeouts": timeouts,
        "late": f"{len(late)} ({fmt_ms(late[0])}-{fmt_ms(late[-1])} ms)" if late else "0",
    }


def config(http_port, dns_port, resolvers, extra):
    text = (f'[server]\nlisten = "127.0.0.1:{http_port}"\n[dns]\nlisten = "127.0.0.1:{dns_port}"\n'
            f'[upstream]\nstrategy = "round-robin"\n{extra}\n')
    for name, url in resolvers:
        text += f'[[upstream.resolvers]]\nname = "{name}"\nurl = "{url}"\n'
    return text + "[cache]\nenabled = false\nmax_entries = 1\nmax_ttl_secs = 1\n"


def run_scenario(name, args, zelvane, upstream):
    procs = Processes()
    holes = []
    work = tempfile.mkdtemp(prefix="zelvane-health-")
    try:
        if name == "unreachable":
            holes.append(Blackhole())
            fast = start_upstream(procs, upstream)
            resolvers = [("unreachable", f"http://127.0.0.1:{holes[0].port}/dns-query"),
                         ("healthy", f"http://{fast}/dns-query")]
        elif name == "slow":
            slow = start_upstream(procs, upstream, args.slow_ms)
            fast = start_upstream(procs, upstream)
            resolvers = [("slow", f"http://{slow}/dns-query"), ("fast", f"http://{fast}/dns-query")]
        elif name == "all-unreachable":
            holes += [Blackhole(), Blackhole()]
            resolvers = [(f"unreachable{k}", f"http://127.0.0.1:{h.port}/dns-query") for k, h in enumerate(holes)]
        else:
            raise SystemExit(f"unknown scenario {name}")
        http_port, dns_port = free_port(), free_port()
        path = os.path.join(work, "zelvane.toml")
        with open(path, "w") as f:
            f.write(config(http_port, dns_port, resolvers, args.extra_toml))
        env = {k: v for k, v in os.environ.items() if not k.startswith("DOH_")}
        env.update({"NO_COLOR": "1", "ZELVANE_LOG": "info"})
        log_path = os.path.join(work, "zelvane.log")
        log = open(log_path, "wb")
        z = procs.start([zelvane, "--config", path], env=env, out=log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(log_path, "rb") as f:
                if b"UDP DNS listener started" in f.read():
                    break
            if z.poll() is not None:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("zelvane did not start")
        if z.poll() is not None:
            raise RuntimeError("zelvane exited: " + open(log_path, errors="replace").read())
        results = load(dns_port, args.qps, args.duration, args.client_timeout)
        log.close()
        with open(log_path, errors="replace") as f:
            lines = f.read().splitlines()
        warns = sum(1 for line in lines if " WARN " in line)
        return summary(results), summary(results, 5.0), warns
    finally:
        procs.stop_all()
        for h in holes:
            h.close()
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        os.rmdir(work)


def fmt_ms(v):
    return "-" if v != v else f"{v:,.1f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--zelvane", help="the binary to measure (default BUILD/src/zelvane)")
    ap.add_argument("--upstream", help="scripted_upstream (default BUILD/tests/support/scripted_upstream)")
    ap.add_argument("--scenario", default="unreachable,slow,all-unreachable")
    ap.add_argument("--qps", type=float, default=20)
    ap.add_argument("--duration", type=float, default=30)
    ap.add_argument("--client-timeout", type=float, default=5)
    ap.add_argument("--slow-ms", type=int, default=2000)
    ap.add_argument("--extra-toml", default="", help="lines added to [upstream], e.g. 'health = true'")
    ap.add_argument("--markdown", action="store_true", help="print a Markdown table")
    args = ap.parse_args()
    build = os.path.join(ROOT, args.build)
    zelvane = args.zelvane or os.path.join(build, "src", "zelvane")
    upstream = args.upstream or os.path.join(build, "tests", "support", "scripted_upstream")
    for b in (zelvane, upstream):
        if not os.access(b, os.X_OK):
            raise SystemExit(f"missing {b} (cmake --preset bench && cmake --build build/bench)")

    cols = ["p50", "p90", "p99", "max"]
    if args.markdown:
        print("| scenario | queries | part | p50 ms | p90 ms | p99 ms | max ms | > 100 ms | SERVFAIL | SERVFAIL < 10 ms |"
              " SERVFAIL max ms | timeouts | of which answered late | WARN lines |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name in args.scenario.split(","):
        whole, late, warns = run_scenario(name, args, zelvane, upstream)
        for part, s in (("all", whole), ("after 5 s", late)):
            if args.markdown:
                print(f"| {name} | {s['queries']} | {part} | " + " | ".join(fmt_ms(s[c]) for c in cols) +
                      f" | {s['over_100ms']} | {s['servfail']} | {s['servfail_under_10ms']} | {fmt_ms(s['servfail_max'])} |"
                      f" {s['timeouts']} | {s['late']} | {warns if part == 'all' else ''} |")
            else:
                print(f"{name:16} {part:9} n={s['queries']:4} " +
                      " ".join(f"{c}={fmt_ms(s[c])}ms" for c in cols) +
                      f" over_100ms={s['over_100ms']} servfail={s['servfail']} (<10ms: {s['servfail_under_10ms']}, max"
                      f" {fmt_ms(s['servfail_max'])}ms) timeouts={s['timeouts']} late={s['late']}" +
                      (f" warn_lines={warns}" if part == "all" else ""))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
