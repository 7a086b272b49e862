#!/usr/bin/env bash
# The front end's set-up on a machine whose only Node.js is Debian 12's own
# (18.20.4, older than the front end's tools accept): Debian's nodejs package
# and the packages it loads its built-in modules from are unpacked into a
# temporary folder and put first on PATH (its /usr/share files laid over this
# machine's in a mount namespace of this script's own, as root; nothing of the
# machine is changed), and scripts/front-end-node.sh must then hand the
# front-end steps the Node.js it keeps in the user's cache, which runs the
# front end's test tool. Needs the front end's packages installed (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${RZ_DEBIAN_NODE_ROOT:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # Debian's own build, not a newer one from another source this machine has.
  debian_version() {
    apt-cache madison nodejs | awk -F'|' '$3 ~ /debian/ {gsub(/ /, "", $2); print $2; exit}'
  }
  version=$(debian_version)
  if [ -z "$version" ]; then
    apt-get update -qq
    version=$(debian_version)
  fi
  (cd "$work" && apt-get download -q "nodejs=$version" "libnode108=$version" node-acorn node-cjs-module-lexer \
    node-undici >/dev/null 2>&1)
  for deb in "$work"/*.deb; do dpkg -x "$deb" "$work/root"; done
  RZ_DEBIAN_NODE_ROOT="$work/root" unshare --mount --propagation private bash "$0"
  exit
fi

root=$RZ_DEBIAN_NODE_ROOT
mount -t overlay overlay -o "lowerdir=$root/usr/share:/usr/share" /usr/share
export PATH="$root/usr/bin:$PATH"
export LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

system=$(node -e 'console.log(process.version)')
case "$system" in
  v18.*) ;;
  *) echo "debian-node: expected Debian's Node.js 18 first on PATH, found $system" >&2; exit 1 ;;
esac
node_dir=$(bash scripts/front-end-node.sh)
if [ -z "$node_dir" ]; then
  echo "debian-node: with Node.js $system first on PATH the set-up brought no newer Node.js" >&2
  exit 1
fi
export PATH="$node_dir:$PATH"
bash scripts/front-end-node.sh --check
(cd ui && npx --no-install vitest --version >/dev/null)
echo "debian-node: 1 passed, 0 failed (the system's Node.js $system; the front end's $(node --version))"
