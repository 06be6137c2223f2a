#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for SECONDS each, starting from
# its checked-in seed corpus. New inputs go to BUILD/corpus/<name>, so the
# checked-in corpus only changes when someone copies a finding over by hand.
#   scripts/fuzz.sh BUILD SECONDS
set -euo pipefail

build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)

status=0
for bin in "$build"/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  work=$build/corpus/$name
  mkdir -p "$work" "$build/findings/$name"
  args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/findings/$name/")
  # Whole HTTP connections with their bodies: allow one largest request.
  [ "$name" = http_session ] && args+=(-max_len=140000)
  echo "fuzz: $name for ${seconds}s" >&2
  "$bin" "${args[@]}" "$work" "$root/fuzz/corpus/$name" || status=1
done
exit $status
