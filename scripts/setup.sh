#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the interop tools need.
# Idempotent: asks dpkg first and touches apt only when something is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang pkg-config
  # clang's sanitizer and libFuzzer runtimes (the ThreadSanitizer run, make fuzz)
  libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libtomlplusplus-dev libidn2-dev libfmt-dev
  libgtest-dev libssl-dev libnghttp2-dev
  # make lint (clang-tidy and run-clang-tidy)
  clang-tidy
  # tests and interop peers
  bind9-dnsutils knot-dnsutils curl python3 python3-dnspython python3-httpx openssl dnsdist
  # promtool, which checks the /metrics exposition
  prometheus
  # Knot Resolver: a second real DoH peer (HTTP/2 over TLS) for the upstream tests
  knot-resolver
  # load tools for bench/
  dnsperf nghttp2-client wrk
  # the Debian package (make deb) and its test: systemd for systemd-analyze,
  # strace (and pgrep) to hold the service's system calls against the unit's sandbox
  debhelper dpkg-dev fakeroot lintian systemd strace procps
)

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
