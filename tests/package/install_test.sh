#!/usr/bin/env bash
# cmake --install into a staging folder (DESTDIR), for a system prefix and a
# private one: the files land where the generated unit points, and an existing
# configuration survives a second install.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# prefix | where the configuration goes
cases=(
  "/usr/local|/etc/zelvane"
  "/usr|/etc/zelvane"
  "/opt/zelvane|/opt/zelvane/etc/zelvane"
)
for c in "${cases[@]}"; do
  prefix=${c%%|*} confdir=${c#*|}
  dest="$stage/${prefix//\//_}"
  DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >/dev/null
  unit="$dest$prefix/lib/systemd/system/zelvane.service"
  [ -f "$unit" ] || fail "$prefix: no unit at $unit"
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$exec_start" = "$prefix/bin/zelvane --config $confdir/zelvane.toml" ] || fail "$prefix: ExecStart=$exec_start"
  [ -x "$dest$prefix/bin/zelvane" ] || fail "$prefix: no binary"
  cmp -s "$src/dist/zelvane.toml" "$dest$confdir/zelvane.toml" || fail "$prefix: configuration"
  cmp -s "$src/config/default.toml" "$dest$prefix/share/doc/zelvane/examples/zelvane.toml" || fail "$prefix: example"
  [ -f "$dest$prefix/share/doc/zelvane/README.md" ] || fail "$prefix: README"
  [ -f "$dest$prefix/share/man/man1/zelvane.1" ] || fail "$prefix: manual page"
  grep -qx "Documentation=man:zelvane(1) file://$prefix/share/doc/zelvane/README.md" "$unit" ||
    fail "$prefix: Documentation= line"

  echo '# edited by the admin' >> "$dest$confdir/zelvane.toml"
  DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" | grep -q "Keeping: $dest$confdir/zelvane.toml" ||
    fail "$prefix: second install did not report the kept configuration"
  tail -n1 "$dest$confdir/zelvane.toml" | grep -qx '# edited by the admin' || fail "$prefix: configuration overwritten"
done
echo "install layout ok"
