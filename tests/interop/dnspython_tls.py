"""dnspython's DoT and DoH clients against the TLS fronts.

Usage: dnspython_tls.py DOT_PORT DOH_PORT CA_FILE
Prints "dot <rcode> <answer>" for three DoT queries on one connection (two
of them pipelined) and "doh <rcode> <answer>" (or "doh skipped" when
dnspython has no HTTP client here).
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
    # Two queries pipelined on one connection (RFC 7766 section 6.2.1.1),
    # then a third after their answers.
    with socket.create_connection(("127.0.0.1", dot_port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            for batch in (("a.dot.example", "b.dot.example"), ("c.dot.example",)):
                for name in batch:
                    dns.query.send_tcp(tls, dns.message.make_query(name, "A"))
                answers = [dns.query.receive_tcp(tls, expiration=None)[0] for _ in batch]
                for r in sorted(answers, key=first_answer):
                    print("dot", dns.rcode.to_text(r.rcode()), first_answer(r), flush=True)
    try:
        q = dns.message.make_query("doh.example", "A")
        r = dns.query.https(q, f"https://localhost:{doh_port}/dns-query", verify=ca, timeout=5)
        print("doh", dns.rcode.to_text(r.rcode()), first_answer(r), flush=True)
    except dns.query.NoDOH:
        print("doh skipped", flush=True)


main()
