#!/usr/bin/env bash
# DoH load on loopback: zelvane in front of the scripted upstream (scripted_upstream),
# driven by wrk (HTTP/1.1 keep-alive), POST and GET, at several connection counts.
# Prints one line per point: method, connections, requests/s, p50/p99 latency and
# zelvane's CPU time per query. Every run is bounded (DUR seconds, hard kill at DUR+30).
#
#   bench/doh_load.sh [BUILD_DIR]          # default build/bench (make bench); a Release build
#   DUR=5 CONNS="1 16 128" THREADS=4 UPSTREAM_THREADS=4 bench/doh_load.sh build/bench
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
zelvane=$build/src/zelvane
upstream=$build/tests/support/scripted_upstream
DUR=${DUR:-5}
CONNS=${CONNS:-"1 16 128"}
THREADS=${THREADS:-4}
UPSTREAM_THREADS=${UPSTREAM_THREADS:-4}
command -v wrk >/dev/null || { echo "doh_load: wrk is not installed" >&2; exit 2; }
[ -x "$zelvane" ] && [ -x "$upstream" ] || { echo "doh_load: build zelvane and scripted_upstream in $build" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

wait_line() {  # file pattern -> first match, within 5 s
    for _ in $(seq 100); do
        if grep -q "$2" "$1" 2>/dev/null; then grep -m1 "$2" "$1"; return 0; fi
        sleep 0.05
    done
    echo "doh_load: no '$2' in $1" >&2; cat "$1" >&2; return 1
}

"$upstream" --port 0 --threads "$UPSTREAM_THREADS" > "$work/upstream.out" 2>&1 &
pids+=($!)
up_port=$(wait_line "$work/upstream.out" "listening on" | sed 's/.*://')

cat > "$work/zelvane.toml" <<TOML
[server]
listen = "127.0.0.1:0"
[dns]
listen = "127.0.0.1:0"
[upstream]
strategy = "round-robin"
[[upstream.resolvers]]
name = "scripted"
url = "http://127.0.0.1:$up_port/dns-query"
[cache]
enabled = false
max_entries = 1
max_ttl_secs = 1
TOML
# Only the startup lines: per-query events would measure the logger.
NO_COLOR=1 ZELVANE_LOG="warn,zelvane=info,zelvane::routes=warn,zelvane::upstream=warn,zelvane::dns=warn" \
    "$zelvane" --config "$work/zelvane.toml" > "$work/zelvane.out" 2>&1 &
zpid=$!
pids+=($zpid)
port=$(wait_line "$work/zelvane.out" " listening addr=" | sed 's/.*://')
url="http://127.0.0.1:$port/dns-query"

# RFC 8484 example query (www.example.com A), as wire bytes and base64url.
query_b64=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB
lua_body=$(printf '%s' "$query_b64" | tr -- '-_' '+/' | base64 -d | od -An -v -tu1 | tr -s ' \n' ' ' |
           sed 's/^ //; s/ $//; s/ /\\/g; s/^/\\/')
cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$lua_body"
wrk.headers["Content-Type"] = "application/dns-message"
LUA

cpu_ticks() { awk '{print $14 + $15}' "/proc/$zpid/stat"; }
tck=$(getconf CLK_TCK)

printf '%-5s %6s %12s %10s %10s %12s\n' method conns req/s p50 p99 cpu_us/query
for conns in $CONNS; do
    for method in post get; do
        threads=$(( conns < THREADS ? conns : THREADS ))
        if [ "$method" = post ]; then args=(-s "$work/post.lua" "$url"); else args=("$url?dns=$query_b64"); fi
        before=$(cpu_ticks)
        out=$(timeout $((DUR + 30)) wrk --latency -t "$threads" -c "$conns" -d "${DUR}s" "${args[@]}")
        after=$(cpu_ticks)
        reqs=$(awk '/requests in/ {print $1}' <<<"$out")
        rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
        p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
        p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
        cpu=$(awk -v t=$((after - before)) -v hz="$tck" -v n="$reqs" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }')
        errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")
        printf '%-5s %6s %12s %10s %10s %12s %s\n' "$method" "$conns" "$rps" "$p50" "$p99" "$cpu" "$errors"
    done
done
