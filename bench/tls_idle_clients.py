#!/usr/bin/env python3
"""Opens N TCP connections to HOST:PORT and holds them, each silent, with a
ClientHello cut short (all but its last byte: the server waits for the
rest), with a whole ClientHello and nothing after (the server has
answered it and waits for the client's next flight), or idle after a whole
handshake and one exchange (DoH: GET /health over HTTP/1.1; DoT: one query). Prints "open N" once every connection is
established, then closes them all when a line arrives on standard input (or
after HOLD seconds) and prints "closed".

    tls_idle_clients.py HOST PORT N silent|partial|hello|doh-idle|dot-idle [HOLD]
"""
import select
import socket
import ssl
import sys
import time


def client_hello():
    # A real one, from Python's TLS client, up to the point where it waits
    # for the server.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def exchange(s, host, front):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"] if front == "doh" else ["dot"])
    tls = ctx.wrap_socket(s, server_hostname="localhost")
    if front == "doh":
        tls.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
        got = b""
        while not got.endswith(b"\r\n\r\nok"):
            chunk = tls.recv(4096)
            if not chunk:
                break
            got += chunk
    else:
        query = b"\0\1\1\0\0\1\0\0\0\0\0\0\7example\3com\0\0\1\0\1"
        tls.sendall(len(query).to_bytes(2, "big") + query)
        got = b""
        while len(got) < 2 or len(got) < 2 + int.from_bytes(got[:2], "big"):
            chunk = tls.recv(4096)
            if not chunk:
                break
            got += chunk
    return tls


def main():
    host, port, n, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    hold = float(sys.argv[5]) if len(sys.argv) > 5 else 60.0
    idle = mode.endswith("-idle")
    hello = b"" if idle else {"silent": b"", "partial": client_hello()[:-1], "hello": client_hello()}[mode]
    socks = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=10)
        if idle:
            s = exchange(s, host, mode.split("-")[0])
        elif hello:
            s.sendall(hello)
        socks.append(s)
    print(f"open {len(socks)}", flush=True)
    select.select([sys.stdin], [], [], hold)
    for s in socks:
        s.close()
    print("closed", flush=True)
    time.sleep(0.1)


if __name__ == "__main__":
    main()
