#!/usr/bin/env python3
"""Checks the Grafana dashboard: the Grafana 10 shape it promises (a
`datasource` variable for Prometheus, an `instance` variable, every panel on
that data source and every query on that instance), and every query's
PromQL as promtool parses it (each written into a rule file, with Grafana's
variables given values).

usage: dashboard_queries.py DASHBOARD.json
Exits 77 (skipped) when promtool is not installed.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile


def fail(message):
    print(f"dashboard: {message}")
    sys.exit(1)


def panels(of):
    for p in of.get("panels", []):
        yield p
        yield from panels(p)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        dash = json.load(f)
    if dash.get("schemaVersion", 0) < 38:
        fail(f"schemaVersion {dash.get('schemaVersion')} is older than Grafana 10's (38)")
    variables = {v["name"]: v for v in dash["templating"]["list"]}
    ds = variables.get("datasource")
    if not ds or ds["type"] != "datasource" or ds["query"] != "prometheus":
        fail("no Prometheus `datasource` variable")
    if "instance" not in variables or "$instance" in variables["instance"]["query"]["query"]:
        fail("no `instance` variable of its own")
    exprs = []
    for p in panels(dash):
        if p["type"] == "row":
            continue
        if p.get("datasource", {}).get("uid") != "${datasource}":
            fail(f"panel {p['title']!r} is not on ${{datasource}}")
        for t in p.get("targets", []):
            if t.get("datasource", {}).get("uid") != "${datasource}":
                fail(f"a query of {p['title']!r} is not on ${{datasource}}")
            if 'instance="$instance"' not in t["expr"]:
                fail(f"a query of {p['title']!r} is not for $instance: {t['expr']}")
            exprs.append(t["expr"])
    if not exprs:
        fail("no queries")

    promtool = shutil.which("promtool")
    if not promtool:
        print("promtool is not installed")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "queries.yml")
        with open(path, "w", encoding="utf-8") as out:
            out.write("groups:\n  - name: dashboard\n    rules:\n")
            for k, e in enumerate(exprs):
                e = e.replace("$__rate_interval", "1m").replace("$instance", "a")
                out.write(f"      - record: dashboard:query{k}\n        expr: {json.dumps(e)}\n")
        checked = subprocess.run([promtool, "check", "rules", path], capture_output=True, text=True)
        if checked.returncode != 0:
            fail("promtool refuses a query:\n" + checked.stdout + checked.stderr)
    print(f"{len(exprs)} queries checked")


if __name__ == "__main__":
    main()
