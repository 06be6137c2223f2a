#!/usr/bin/env python3
"""zelvane's descriptors and memory under a resolver that redirects every
request to one of many addresses.

Starts scripted_upstream --redirect-fanout N (HTTP/2 over TLS on 127.0.0.1
and N more loopback addresses, every answer a 307 to one of them) as the one
resolver, sends queries through the UDP front at a steady rate, and prints
the open descriptors and RSS of zelvane each second, their peaks, what is
left a few seconds after the load, and the requests the resolver saw per
query (from zelvane's DEBUG log).

  bench/redirect_fanout.py [--build build/clang] [--zelvane PATH] [--qps 100] [--duration 20]
                           [--addresses 200] [--health] [--upstream-threads 2]

Every process started is stopped (by PID) on the way out.
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

from ports import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sample(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return fds, rss / 1024


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def query(qid):
    header = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    return header + b"\x07example\x03com\x00\x00\x01\x00\x01"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "clang"))
    ap.add_argument("--qps", type=int, default=100)
    ap.add_argument("--duration", type=int, default=20)
    ap.add_argument("--addresses", type=int, default=200)
    ap.add_argument("--zelvane", help="the binary to measure (default: the build's)")
    ap.add_argument("--health", action="store_true", help="resolver health on (it takes the resolver out)")
    ap.add_argument("--upstream-threads", type=int, default=2,
                    help="the resolver's threads: each redirect is a full TLS handshake for it")
    args = ap.parse_args()

    procs = []
    try:
        up = subprocess.Popen([os.path.join(args.build, "tests/support/scripted_upstream"), "--redirect-fanout",
                               str(args.addresses), "--threads", str(args.upstream_threads)], stdout=subprocess.PIPE, text=True)
        procs.append(up)
        ca = up.stdout.readline().split(" ", 1)[1].strip()
        up_port = int(up.stdout.readline().rsplit(":", 1)[1])
        dns_port, http_port = free_port(), free_port()
        tmp = tempfile.mkdtemp(prefix="zelvane-fanout-")
        config = os.path.join(tmp, "config.toml")
        with open(config, "w") as f:
            f.write(f'[server]\nlisten = "127.0.0.1:{http_port}"\n[dns]\nlisten = "127.0.0.1:{dns_port}"\n'
                    f'[upstream]\nstrategy = "round-robin"\nhealth = {"true" if args.health else "false"}\n'
                    f'[[upstream.resolvers]]\nname = "fanout"\nurl = "https://127.0.0.1:{up_port}/dns-query"\n'
                    f'[cache]\nenabled = false\nmax_entries = 10\nmax_ttl_secs = 300\n')
        log = open(os.path.join(tmp, "zelvane.log"), "w+")
        env = dict(os.environ, SSL_CERT_FILE=ca, ZELVANE_LOG="debug")
        z = subprocess.Popen([args.zelvane or os.path.join(args.build, "src/zelvane"), "--config", config], stdout=log,
                             stderr=subprocess.STDOUT, env=env)
        procs.append(z)
        time.sleep(1.0)
        start_fds, start_rss = sample(z.pid)
        start_cpu = cpu_seconds(z.pid)
        print(f"start: {start_fds} descriptors, {start_rss:.1f} MB RSS")

        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setblocking(False)
        sent = answered = 0
        peak_fds, peak_rss = start_fds, start_rss
        began = time.monotonic()
        next_sample = began + 1
        while time.monotonic() - began < args.duration:
            due = int((time.monotonic() - began) * args.qps)
            while sent < due:
                sock.sendto(query(sent & 0xFFFF), ("127.0.0.1", dns_port))
                sent += 1
            try:
                while sock.recv(4096):
                    answered += 1
            except BlockingIOError:
                pass
            if time.monotonic() >= next_sample:
                fds, rss = sample(z.pid)
                peak_fds, peak_rss = max(peak_fds, fds), max(peak_rss, rss)
                print(f"{next_sample - began:4.0f} s: {fds} descriptors, {rss:.1f} MB RSS")
                next_sample += 1
            time.sleep(0.002)
        time.sleep(6)
        end_fds, end_rss = sample(z.pid)
        cpu = cpu_seconds(z.pid) - start_cpu
        log.flush()
        log.seek(0)
        text = log.read()
        forwarded = text.count("forwarding query to upstream")
        print(f"peak: {peak_fds} descriptors, {peak_rss:.1f} MB RSS; 6 s after: {end_fds} descriptors, "
              f"{end_rss:.1f} MB RSS")
        print(f"{sent} queries sent, {answered} answered (SERVFAIL expected); {forwarded} exchanges; "
              f"zelvane CPU {cpu:.2f} s ({1e3 * cpu / max(sent, 1):.2f} ms per query)")
        # An exchange ended by the budget sent 4 requests; one ended by the
        # redirect limit 11 (the first and 10 hops).
        print(f"exchanges ended by the request budget: {text.count('request budget spent (4 requests)')}, "
              f"by the redirect limit: {text.count('too many redirects (10)')}")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
