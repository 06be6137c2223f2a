#!/usr/bin/env python3
"""Checks a strace log of the service against its unit's sandbox: every system
call inside the unit's SystemCallFilter=, every socket of a family that
RestrictAddressFamilies= allows, every file opened where the unit lets the
service read.

    check_sandbox.py UNIT TRACE [EXTRA_READABLE_PATH...]

strace -f -qq -o TRACE gives one "PID name(args) = result" line per call.
"""
import re
import subprocess
import sys


def expand(group, cache={}):
    if group not in cache:
        out = subprocess.run(["systemd-analyze", "syscall-filter", group],
                             capture_output=True, text=True, check=True).stdout
        calls = set()
        for line in out.splitlines()[1:]:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            calls |= expand(line) if line.startswith("@") else {line}
        cache[group] = calls
    return cache[group]


def unit_values(unit, key):
    with open(unit) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]


def main():
    unit, trace = sys.argv[1], sys.argv[2]
    readable = ("/etc/", "/usr/", "/lib/", "/lib64/", "/proc/self/", "/proc/thread-self/",
                "/sys/devices/system/cpu/", "/dev/null", "/dev/urandom") + tuple(sys.argv[3:])

    allowed = None
    for value in unit_values(unit, "SystemCallFilter"):
        deny = value.startswith("~")
        names = set()
        for item in value.lstrip("~").split():
            names |= expand(item) if item.startswith("@") else {item}
        if deny:
            allowed = (allowed if allowed is not None else expand("@known")) - names
        else:
            allowed = names if allowed is None else allowed | names
    families = set(" ".join(unit_values(unit, "RestrictAddressFamilies")).split())

    problems = []
    # "PID name(args..." or, for a call another thread interrupted, "PID <... name resumed>...".
    call = re.compile(r"^\d+\s+(<\.\.\. )?([a-z_0-9]+)(?:\(| resumed>)(.*)")
    with open(trace) as f:
        lines = [m for m in map(call.match, f) if m]
    used = {m.group(2) for m in lines} - {"execve"}  # strace's own exec of the binary
    problems += [f"system call outside SystemCallFilter=: {c}" for c in sorted(used - allowed)]
    for m in lines:
        if m.group(1):
            continue  # the arguments are on the line where the call began
        name, rest = m.group(2), m.group(3)
        if name == "socket":
            family = rest.split(",", 1)[0]
            if family not in families:
                problems.append(f"socket family outside RestrictAddressFamilies=: {family}")
        elif name == "openat":
            path = re.search(r'"([^"]*)"', rest)
            if path and "ENOENT" not in rest and not path.group(1).startswith(readable):
                problems.append(f"opened outside the readable paths: {path.group(1)}")
    for p in sorted(set(problems)):
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
