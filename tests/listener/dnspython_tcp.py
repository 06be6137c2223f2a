#!/usr/bin/python3
# glibc's pattern over one TCP connection, with dnspython: A and AAAA written
# back to back before either answer is read, then one more query on the same
# connection. Prints "pair <both ids answered> <qtypes matched>" and
# "again <id matches>".
import socket
import sys
import time

import dns.message
import dns.query
import dns.rdatatype

port = int(sys.argv[1])
with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
    a = dns.message.make_query("glibc.example", "A")
    aaaa = dns.message.make_query("glibc.example", "AAAA")
    dns.query.send_tcp(s, a)
    dns.query.send_tcp(s, aaaa)
    got = {}
    for _ in range(2):
        r, _ = dns.query.receive_tcp(s, time.time() + 5)
        got[r.id] = r
    both = a.id in got and aaaa.id in got
    types = both and got[a.id].question[0].rdtype == dns.rdatatype.A \
        and got[aaaa.id].question[0].rdtype == dns.rdatatype.AAAA
    print("pair", both, types)
    q = dns.message.make_query("again.example", "A")
    r = dns.query.tcp(q, "127.0.0.1", timeout=5, sock=s)
    print("again", r.id == q.id)
