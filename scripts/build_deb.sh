#!/usr/bin/env bash
# Builds the Debian package from the working tree into build/deb/:
#   build/deb/zelvane/  a fresh copy of the tree (dpkg-buildpackage writes its
#                       results beside the tree it builds, and its own files into it)
#   build/deb/obj/      the CMake build folder, kept between runs
# then checks the result with lintian. JOBS sets the build's parallelism.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/deb"
jobs=${JOBS:-$(nproc)}

rm -rf "$out/zelvane"
mkdir -p "$out/zelvane"
# tar keeps the files' times, so the kept build folder sees only real changes.
tar -C "$root" --exclude=./build --exclude=./.git --exclude=./.cache -cf - . | tar -C "$out/zelvane" -xf -
rm -f "$out"/zelvane_*.deb "$out"/zelvane-dbgsym_*.deb "$out"/zelvane_*.changes "$out"/zelvane_*.buildinfo

(cd "$out/zelvane" && dpkg-buildpackage -b -us -uc -nc -j"$jobs")

deb=$(ls "$out"/zelvane_*.deb)
lintian --fail-on error,warning "$deb" ||
  { echo "build_deb: lintian reported the tags above" >&2; exit 1; }
echo "build_deb: $deb"
