#!/usr/bin/env bash
# Installs the Debian packages that a target needs: setup.sh [TARGET...]
#   build  - building the service (make release, make run, make install)
#   test   - everything but the browsers: the builds of make test, its
#            tests and interop peers, the packaging tools its package tests
#            use, lint, bench
#   lint, fuzz, bench, deb - what those make targets need
#   browser - make browser-test: the test build, Chromium, Firefox ESR and
#            certutil (the test CA goes into each browser's NSS database)
# No target means test. Idempotent: asks dpkg first and touches
# apt only when something is missing, so a machine without network access
# runs any target whose packages are already there.
set -euo pipefail

build=(cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev libtomlplusplus-dev libidn2-dev libfmt-dev libssl-dev libnghttp2-dev)
# clang, with its sanitizer and libFuzzer runtimes (the ThreadSanitizer run, make fuzz)
clang=(clang libclang-rt-14-dev)
gtest=(libgtest-dev)
# make lint (clang-tidy and run-clang-tidy)
lint=(clang-tidy)
# tests and interop peers; Knot Resolver: a second real DoH peer (HTTP/2 over
# TLS) for the upstream tests
peers=(bind9-dnsutils knot-dnsutils curl python3 python3-dnspython python3-httpx openssl dnsdist knot-resolver
  # promtool, which checks the /metrics exposition
  prometheus
  # forwarders in front of us, taking answers from the cache (tests/interop)
  unbound dnsmasq-base)
# load tools for bench/
load=(dnsperf nghttp2-client wrk)
# the Debian package (make deb) and its test: systemd for systemd-analyze,
# strace (and pgrep) to hold the service's system calls against the unit's sandbox
deb=(debhelper dpkg-dev fakeroot lintian systemd strace procps)

# make browser-test alone (not test: large, and slow to run)
browsers=(chromium firefox-esr libnss3-tools)

packages=()
[ $# -eq 0 ] && set -- test
for target in "$@"; do
  case "$target" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${build[@]}" "${clang[@]}" "${gtest[@]}" "${lint[@]}" "${peers[@]}" "${load[@]}" "${deb[@]}") ;;
    lint) packages+=("${build[@]}" "${clang[@]}" "${gtest[@]}" "${lint[@]}") ;;
    fuzz) packages+=("${build[@]}" "${clang[@]}") ;;
    bench) packages+=("${build[@]}" "${gtest[@]}" "${load[@]}" dnsdist) ;;
    deb) packages+=("${build[@]}" "${deb[@]}") ;;
    browser) packages+=("${build[@]}" "${gtest[@]}" "${browsers[@]}") ;;
    *) echo "setup: unknown target $target (build, test, lint, fuzz, bench, deb, browser)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
