#!/usr/bin/env python3
"""What the status page costs: its weight, and the CPU the service spends
on one open page's refresh (GET /metrics and GET /status.json on one
kept-alive connection, as a browser makes them every 2 s).

Starts the built zelvane (metrics listener, cache and health on) in front of
RESOLVERS scripted upstreams on loopback, sends no DNS load (a scrape's cost
does not depend on the counts), and reads the service's CPU time from
/proc/PID/task/*/schedstat (nanoseconds, every thread) around REFRESHES
back-to-back refreshes, less the same time's idle cost (the service's own
timers, and the resolver-state watch's one scrape a second), measured
first.

  bench/status_page.py [--zelvane build/release/src/zelvane]
                       [--upstream build/bench/tests/support/scripted_upstream]
                       [--resolvers 2] [--refreshes 2000] [--idle 10]

Every process started is stopped (by PID) on the way out; every wait is
bounded.
"""

import argparse
import glob
import http.client
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ports  # noqa: E402


def cpu_ns(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total


def wait_port(port, deadline):
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/status.json")
            c.getresponse().read()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--zelvane", default=os.path.join(root, "build/release/src/zelvane"))
    ap.add_argument("--upstream", default=os.path.join(root, "build/bench/tests/support/scripted_upstream"))
    ap.add_argument("--resolvers", type=int, default=2)
    ap.add_argument("--refreshes", type=int, default=2000)
    ap.add_argument("--idle", type=float, default=10)
    a = ap.parse_args()

    procs = []
    work = tempfile.mkdtemp()
    try:
        resolvers = ""
        for i in range(a.resolvers):
            port = ports.free_port()
            procs.append(subprocess.Popen([a.upstream, "--port", str(port)], stdout=subprocess.DEVNULL))
            resolvers += f'[[upstream.resolvers]]\nname = "r{i}"\nurl = "http://127.0.0.1:{port}/dns-query"\n'
        metrics = ports.free_port()
        config = os.path.join(work, "zelvane.toml")
        with open(config, "w") as f:
            f.write(f'[server]\nlisten = "127.0.0.1:{ports.free_port()}"\n'
                    f'[dns]\nlisten = ["127.0.0.1:{ports.free_port()}"]\n'
                    f'[upstream]\nstrategy = "round-robin"\nhealth = true\n{resolvers}'
                    f'[cache]\nenabled = true\nmax_entries = 10000\nmax_ttl_secs = 300\n'
                    f'[metrics]\nlisten = "127.0.0.1:{metrics}"\n')
        z = subprocess.Popen([a.zelvane, "--config", config], stdout=subprocess.DEVNULL,
                             env={**os.environ, "ZELVANE_LOG": "warn"})
        procs.append(z)
        if not wait_port(metrics, time.monotonic() + 30):
            sys.exit("zelvane did not answer on its metrics listener")

        c = http.client.HTTPConnection("127.0.0.1", metrics, timeout=5)

        def get(path):
            c.request("GET", path)
            r = c.getresponse()
            return r.read()

        page = get("/")
        per_refresh = len(get("/metrics")) + len(get("/status.json"))

        time.sleep(1)
        t0, c0 = time.monotonic(), cpu_ns(z.pid)
        time.sleep(a.idle)
        idle_rate = (cpu_ns(z.pid) - c0) / (time.monotonic() - t0)

        # A new connection: the listener closes one idle for as long as that.
        c = http.client.HTTPConnection("127.0.0.1", metrics, timeout=5)
        get("/status.json")
        deadline = time.monotonic() + 120
        t0, c0 = time.monotonic(), cpu_ns(z.pid)
        done = 0
        for done in range(1, a.refreshes + 1):
            get("/metrics")
            get("/status.json")
            if time.monotonic() > deadline:
                break
        elapsed = time.monotonic() - t0
        spent = cpu_ns(z.pid) - c0 - idle_rate * elapsed

        print(f"page: {len(page)} bytes in 1 request (GET /), nothing else loaded")
        print(f"refresh: 2 requests, {per_refresh} bytes ({a.resolvers} resolvers), every 2 s")
        print(f"CPU per refresh: {spent / done / 1e3:.0f} us over {done} refreshes "
              f"(one open page: {spent / done / 2e9 * 100:.3f} % of a core)")
        print(f"idle (the service's timers and the state watch): {idle_rate / 1e3:.0f} us a second "
              f"({idle_rate / 1e9 * 100:.3f} % of a core)")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        os.rmdir(work)


if __name__ == "__main__":
    main()
