#!/usr/bin/python3
# DoH POST and GET with dnspython (httpx underneath) over plain http://.
# Prints one line per method: "post|get <id matches> <rcode> <first answer>".
import sys

import dns.message
import dns.query
import dns.rcode

port = int(sys.argv[1])
for post in (True, False):
    q = dns.message.make_query("www.example.com", "A")
    r = dns.query.https(q, f"http://127.0.0.1:{port}/dns-query", post=post, timeout=5)
    answer = r.answer[0].to_text() if r.answer else "-"
    print("post" if post else "get", r.id == q.id, dns.rcode.to_text(r.rcode()), answer)
