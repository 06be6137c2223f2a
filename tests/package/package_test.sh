#!/usr/bin/env bash
# The Debian package end to end: `make deb` (which also runs lintian), then the
# package unpacked into a scratch root: its metadata, the files where the unit
# expects them, `systemd-analyze verify` and `security` on the unit, and the
# installed binary with the installed configuration answering dig in front of
# a local test upstream, its system calls, sockets and files checked against
# the unit's sandbox.
#   package_test.sh SOURCE_DIR TEST_UPSTREAM_BINARY
# Exit status 77 (skipped) when the packaging tools are missing.
set -euo pipefail
src=$1 upstream_bin=$2
for tool in dpkg-buildpackage dh lintian fakeroot systemd-analyze dig python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A few build jobs: the other tests run beside this one.
make -C "$src" deb JOBS=4 >"$scratch/build.log" 2>&1 || { tail -n 60 "$scratch/build.log"; fail "make deb"; }
deb=$(ls "$src"/build/deb/zelvane_*.deb)

# Metadata: computed library dependencies, the conffile, enabled but not started.
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *"libc6 ("* && $depends == *"libstdc++6 ("* && $depends != *'${'* ]] || fail "Depends: $depends"
mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
[ "$(cat "$scratch/control/conffiles")" = /etc/zelvane/zelvane.toml ] || fail "conffiles: $(cat "$scratch/control/conffiles")"
grep -q "deb-systemd-helper enable 'zelvane.service'" "$scratch/control/postinst" || fail "postinst does not enable the unit"
! grep -q "deb-systemd-invoke .*start" "$scratch/control/postinst" || fail "postinst starts the service"

root="$scratch/root"
dpkg -x "$deb" "$root"
unit="$root/lib/systemd/system/zelvane.service"
[ -f "$unit" ] || fail "no unit at /lib/systemd/system"
read -r binary flag config < <(sed -n 's/^ExecStart=//p' "$unit")
[ "$flag" = --config ] || fail "ExecStart: $binary $flag $config"
[ -x "$root$binary" ] || fail "ExecStart binary $binary is not in the package"
cmp -s "$src/dist/zelvane.toml" "$root$config" || fail "$config is not the installed configuration"
for f in usr/share/doc/zelvane/README.md usr/share/doc/zelvane/examples/zelvane.toml usr/share/doc/zelvane/copyright \
         usr/share/doc/zelvane/changelog.gz usr/share/man/man1/zelvane.1.gz; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
grep -qx "Environment=NO_COLOR=1" "$unit" || fail "unit without NO_COLOR=1"
# The unit checks the installed file before every start and reload.
checked=$("$root$binary" --check-config --config "$root$config" 2>&1) || fail "--check-config: $checked"
[ "$(printf '%s\n' "$checked" | tail -n 1)" = "configuration OK" ] || fail "--check-config said: $checked"
grep -q -- "--check-config" "$unit" || fail "unit without the configuration check"
version=$(dpkg-deb -f "$deb" Version)
[ "$("$root$binary" --version)" = "zelvane $version" ] || fail "--version says $("$root$binary" --version), package $version"

# systemd-analyze resolves the unit's dependencies (sysinit.target, ...) and its
# ExecStart inside --root, so the scratch root gets the host's units beside
# ours; `man` runs on the host, hence MANPATH. Any remark counts as a failure:
# a misspelt or unknown setting is only a warning there.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
# ExecReload runs the host's kill, which no package of ours ships.
[ -e "$root/bin/kill" ] || install -D /bin/kill "$root/bin/kill"
verify=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" zelvane.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
# The sandbox must not quietly erode: exposure at most 2.0 (1.5 when written).
systemd-analyze security --offline=yes --root="$root" --threshold=20 zelvane.service >"$scratch/security.txt" 2>&1 ||
  { tail -n 3 "$scratch/security.txt"; fail "systemd-analyze security above the threshold"; }
grep "Overall exposure level" "$scratch/security.txt"

# The installed binary with the installed configuration: its resolvers give way
# to a local test upstream, its DNS listener to a free loopback port.
"$upstream_bin" --port 0 >"$scratch/upstream.out" &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$scratch/upstream.out" && break; sleep 0.05; done
upstream_port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$scratch/upstream.out")
[ -n "$upstream_port" ] || fail "test upstream did not start"
# A port free for both UDP and TCP, below the ephemeral range.
dns_port=$(python3 "$src/bench/ports.py")
[ -n "$dns_port" ] || fail "no free port"
awk -v port="$dns_port" '/^\[/ { section = $0 }
  section == "[dns]" && /^listen *=/ { print "listen = \"127.0.0.1:" port "\""; next } { print }' \
  "$root$config" >"$scratch/zelvane.toml"
[ "$(diff "$root$config" "$scratch/zelvane.toml" | grep -c '^[<>]')" = 2 ] || fail "dns.listen not replaced once"

# Under strace, when it may trace here, to hold what the service really does
# against the unit's sandbox afterwards.
tracer=()
if command -v strace >/dev/null && strace -f -qq -o /dev/null true 2>/dev/null; then
  tracer=(strace -f -qq -o "$scratch/trace")
else
  echo "note: strace cannot run here; the sandbox check is skipped"
fi
DOH_LISTEN=127.0.0.1:0 DOH_UPSTREAM_RESOLVERS="local=http://127.0.0.1:$upstream_port/dns-query" NO_COLOR=1 \
  "${tracer[@]}" "$root$binary" --config "$scratch/zelvane.toml" >"$scratch/zelvane.out" 2>&1 &
launcher=$!
pids+=("$launcher")
service=$launcher
if [ ${#tracer[@]} -gt 0 ]; then
  for _ in $(seq 100); do service=$(pgrep -P "$launcher") && break; sleep 0.05; done
  pids+=("$service")
fi
for _ in $(seq 200); do grep -q "TCP DNS listener started" "$scratch/zelvane.out" && break; sleep 0.05; done
for transport in +notcp +tcp; do
  answer=$(dig @127.0.0.1 -p "$dns_port" "$transport" +tries=1 +time=5 +short example.com A)
  [ "$answer" = 192.0.2.1 ] || { cat "$scratch/zelvane.out"; fail "dig $transport: '$answer'"; }
done
kill -TERM "$service"
status=0
wait "$launcher" || status=$?
[ "$status" = 0 ] || { cat "$scratch/zelvane.out"; fail "exit status $status after SIGTERM"; }
grep -q " INFO zelvane: shutdown complete" "$scratch/zelvane.out" || fail "no 'shutdown complete'"
if [ ${#tracer[@]} -gt 0 ]; then
  python3 "$(dirname "$0")/check_sandbox.py" "$unit" "$scratch/trace" "$scratch/" || fail "the unit's sandbox would refuse the above"
fi
echo "package ok: $deb"
