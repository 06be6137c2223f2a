#!/usr/bin/env bash
# Where a running zelvane's answer time goes during a load: it reads the
# answer and upstream duration histograms from the metrics listener before
# and after COMMAND (any load: dnsperf, h2load, the shared bench's udp.sh)
# and prints, per front and per resolver, the mean over what COMMAND sent.
# The answer time runs from a query's receipt to its answer's send, the
# upstream time from handing the query to the HTTP client to its answer
# (our own HTTP/2 and TLS client work included); their difference is the
# time the query spent in our queues and code outside the exchange.
#
#   bench/latency_split.sh METRICS_URL COMMAND [ARGS...]
#   bench/latency_split.sh http://127.0.0.1:9153/metrics dnsperf -s 127.0.0.1 -p 5353 -d queries.txt -l 5 -Q 50000
set -euo pipefail
(( $# >= 2 )) || { sed -n '2,12p' "$0" >&2; exit 2; }
url=$1
shift

scrape() {
  curl -fsS "$url" | awk '/^zelvane_(answer|upstream)_duration_seconds_(sum|count)\{/ { print $1, $2 }'
}

before=$(scrape)
"$@"
after=$(scrape)

python3 - "$before" "$after" <<'EOF'
import sys


def parse(text):
    values = {}
    for line in text.splitlines():
        key, value = line.split()
        values[key] = float(value)
    return values


before, after = parse(sys.argv[1]), parse(sys.argv[2])
for key, total in after.items():
    name, _, labels = key.partition("{")
    if not name.endswith("_sum"):
        continue
    count_key = name[: -len("_sum")] + "_count{" + labels
    count = after[count_key] - before.get(count_key, 0)
    if count <= 0:
        continue
    mean_us = 1e6 * (total - before.get(key, 0)) / count
    what = name[len("zelvane_") : -len("_duration_seconds_sum")]
    print(f"{what:8} {{{labels:<20} mean {mean_us:10.1f} us over {int(count)} queries")
EOF
