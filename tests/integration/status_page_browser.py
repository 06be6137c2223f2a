#!/usr/bin/env python3
"""Opens the status page in headless Chromium, for SECONDS of real time after
its first update, and prints what it drew, one fact a line:

    chart <id> <points drawn> <lines drawn>
    page-request <URL>    every URL asked for in the page's name: its own
                          record (performance entries) and the network
                          stack's (requests the page initiated or made in
                          its site's context, from the NetLog)
    resolvers <rows>
    about <header text>
    state <header state text>

--virtual-time-budget would run the page's 2 s refreshes back to back, so
the browser is driven over the DevTools protocol on a pipe (fds 3 and 4,
JSON messages ended by NUL) and read after the wait. With --screenshot, a
PNG of the page is saved.

usage: status_page_browser.py CHROMIUM URL SECONDS WORKDIR [--screenshot PNG]
"""
import base64
import json
import os
import re
import subprocess
import sys
import time

READ_PAGE = r"""JSON.stringify({
  charts: [...document.querySelectorAll('.chart')].map(e => [e.id, Number(e.dataset.points || 0),
                                                          e.querySelectorAll('path.line').length]),
  resources: [location.href, ...performance.getEntriesByType('resource').map(e => e.name)],
  rows: document.querySelectorAll('#resolvers tbody tr').length,
  about: document.getElementById('about').textContent,
  state: document.getElementById('state').textContent,
})"""


class Pipe:
    def __init__(self, to_browser, from_browser):
        self.out = to_browser
        self.inp = from_browser
        self.buf = b""
        self.next_id = 0

    def call(self, method, params=None, session=None, timeout=20):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.out, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\0" in self.buf:
                raw, self.buf = self.buf.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise RuntimeError(f"{method}: {reply['error']}")
                    return reply["result"]
            chunk = os.read(self.inp, 1 << 16)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.buf += chunk
        raise RuntimeError(f"{method}: no answer")


def main():
    args = sys.argv[1:]
    shot = None
    if "--screenshot" in args:
        at = args.index("--screenshot")
        shot = args[at + 1]
        del args[at:at + 2]
    chromium, url, seconds, work = args[0], args[1], float(args[2]), args[3]
    netlog = os.path.join(work, "netlog.json")
    to_r, to_w = os.pipe()
    from_r, from_w = os.pipe()

    def pipes():
        os.dup2(to_r, 3)
        os.dup2(from_w, 4)

    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = work
    # Every host name but the page's own address resolves to nothing, so no
    # background request of the browser's can leave loopback either.
    browser = subprocess.Popen(
        ["timeout", "-k", "5", str(int(seconds) + 60), chromium, "--headless", "--no-sandbox",
         "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-extensions", "--hide-scrollbars", "--no-proxy-server",
         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
         "--user-data-dir=" + os.path.join(work, "profile"), "--log-net-log=" + netlog,
         "--window-size=1280,1500", "--remote-debugging-pipe", "about:blank"],
        pass_fds=(3, 4), preexec_fn=pipes, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(work, "chromium.err"), "wb"), env=env)
    os.close(to_r)
    os.close(from_w)
    cdp = Pipe(to_w, from_r)
    try:
        # The page opens once a client is attached: a start page given on
        # the command line waits for one, and its timers with it.
        target = cdp.call("Target.createTarget", {"url": url})["targetId"]
        session = cdp.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        # SECONDS from the page's first update: a new profile's first start
        # can take several seconds before the page loads.
        first = "(document.getElementById('state') || {textContent: ''}).textContent.startsWith('updated')"
        for _ in range(60):
            if cdp.call("Runtime.evaluate", {"expression": first, "returnByValue": True}, session)["result"]["value"]:
                break
            time.sleep(0.5)
        time.sleep(seconds)
        found = cdp.call("Runtime.evaluate", {"expression": READ_PAGE, "returnByValue": True}, session)
        facts = json.loads(found["result"]["value"])
        if shot:
            png = cdp.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True}, session)
            with open(shot, "wb") as f:
                f.write(base64.b64decode(png["data"]))
        cdp.call("Browser.close")
    finally:
        try:
            browser.wait(timeout=15)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
    for chart_id, points, lines in facts["charts"]:
        print(f"chart {chart_id} {points} {lines}")
    urls = set(facts["resources"])
    site = "/".join(url.split("/")[:3])
    host_site = site.rsplit(":", 1)[0] if site.count(":") > 1 else site
    if os.path.exists(netlog):
        with open(netlog, encoding="utf-8", errors="replace") as f:
            # Read as text: a log the exit cut short is not whole JSON.
            for params in re.findall(r'"params":\{([^{}]*)\}', f.read()):
                asked = re.search(r'"url":"([^"]*)"', params)
                initiator = re.search(r'"initiator":"([^"]*)"', params)
                isolation = re.search(r'"network_isolation_key":"([^"]*)"', params)
                ours = (initiator and initiator.group(1) == site) or (
                    isolation and isolation.group(1).split(" ")[0] == host_site)
                if asked and ours:
                    urls.add(asked.group(1))
    for u in sorted(urls):
        print(f"page-request {u}")
    print(f"resolvers {facts['rows']}")
    print(f"about {facts['about']}")
    print(f"state {facts['state']}")


if __name__ == "__main__":
    main()
