# Shared by the bench scripts: a scratch folder and the PIDs of what a script
# starts, both cleaned up on the way out, and a loopback port free for TCP
# and UDP alike. Source it after `set -euo pipefail`.

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Below the kernel's ephemeral range: see ports.py.
free_port() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/ports.py"
}
