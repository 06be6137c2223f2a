#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over every translation unit of src/,
# in parallel, from a build's compile_commands.json (the clang build by default:
# its compiler is the one clang-tidy parses like). Fails on any finding.
#   scripts/lint.sh [BUILD_DIR] [JOBS]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/clang}
jobs=${2:-$(nproc)}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: no $build/compile_commands.json; run 'cmake --preset clang' first" >&2
  exit 1
fi

# run-clang-tidy takes a regular expression over the units' paths.
only_src=$(printf '%s' "$root/src/" | sed 's/[][\.*^$+?(){}|]/\\&/g')
log=$build/clang-tidy.log
status=0
run-clang-tidy -p "$build" -j "$jobs" -quiet "^$only_src" >"$log" 2>&1 || status=$?
# Keep the findings: drop the command line it echoes for each unit and the
# count of warnings hidden in Boost's headers.
sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -v -e '^clang-tidy' -e ' warnings\? generated\.$' || true
if [ "$status" -ne 0 ]; then
  echo "lint: clang-tidy found the faults above (full output in $log)" >&2
fi
exit "$status"
