"""A loopback port free for TCP and UDP alike, for what a bench script starts.

Taken from below the kernel's ephemeral range (as the tests' free_port()
does), so no outgoing connection can take it before the listener binds it,
and reserved for this process by an abstract Unix socket that the tests'
helper honours too. Run as a script, it prints one port.
"""
import os
import socket

_held = []
_next = 0


def _range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first, last = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        first, last = 32768, 60999
    if first - 10000 >= 2000:
        return 10000, first - 1
    if 65535 - last >= 2000:
        return last + 1, 65535
    return 10000, 65535


def _binds(kind, port):
    try:
        with socket.socket(socket.AF_INET6, kind) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", port))
        return True
    except OSError as e:
        if e.errno != 97:  # EAFNOSUPPORT: no IPv6 here
            return False
    try:
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False


def free_port():
    global _next
    first, last = _range()
    size = last - first + 1
    start = (os.getpid() * 2654435761) % size
    for _ in range(size):
        port = first + (start + _next) % size
        _next += 1
        mark = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            mark.bind(f"\0zelvane-test-port-{port}")
        except OSError:
            mark.close()
            continue
        if _binds(socket.SOCK_STREAM, port) and _binds(socket.SOCK_DGRAM, port):
            _held.append(mark)
            return port
        mark.close()
    raise RuntimeError("no free port")


if __name__ == "__main__":
    print(free_port())
