#!/usr/bin/env python3
"""A DoH upstream on Python's own HTTP/1.1 server, as a peer that is not ours.

POST /dns-query answers the query with QR set (same ID and question), with
Content-Length; POST /chunked sends the same answer with chunked transfer
coding in two chunks; POST /close answers with "Connection: close".
Prints the bound port on one line, then serves until stdin closes.
"""
import http.server
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        answer = body[:2] + bytes([body[2] | 0x80]) + body[3:] if len(body) >= 3 else body
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        if self.path == "/chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = len(answer) // 2
            for part in (answer[:half], answer[half:]):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        if self.path == "/close":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
