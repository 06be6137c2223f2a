"""dnspython's DoT and DoH clients against the TLS fronts.

Usage: dnspython_tls.py DOT_PORT DOH_PORT CA_FILE
Prints "dot <rcode> <answer>" and "doh <rcode> <answer>" (or "doh skipped"
when dnspython has no HTTP client here), two DoT queries on one connection.
"""
import socket
import ssl
import sys

import dns.message
import dns.query
import dns.rcode


def first_answer(r):
    return r.answer[0].to_text() if r.answer else "-"


def main():
    dot_port, doh_port, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    ctx = ssl.create_default_context(cafile=ca)
    # Two queries over one connection, as a stub keeps it open.
    with socket.create_connection(("127.0.0.1", dot_port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            for name in ("a.dot.example", "b.dot.example"):
                q = dns.message.make_query(name, "A")
                dns.query.send_tcp(tls, q)
                r, _ = dns.query.receive_tcp(tls, expiration=None)
                print("dot", dns.rcode.to_text(r.rcode()), first_answer(r), flush=True)
    try:
        q = dns.message.make_query("doh.example", "A")
        r = dns.query.https(q, f"https://localhost:{doh_port}/dns-query", verify=ca, timeout=5)
        print("doh", dns.rcode.to_text(r.rcode()), first_answer(r), flush=True)
    except dns.query.NoDOH:
        print("doh skipped", flush=True)


main()
