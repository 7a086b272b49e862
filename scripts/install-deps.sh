#!/usr/bin/env bash
# Installs everything the build, the tests and the application need on Debian 12.
# Idempotent: packages already present are left alone, and the backports source is
# added only when it is missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

backports_list=/etc/apt/sources.list.d/bookworm-backports.list
have_backports() {
  grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}

packages=(
  build-essential cmake ninja-build lld pkg-config git ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev openssl
  libssl-dev libargon2-dev libicu-dev libpoppler-private-dev libarchive-dev
  libxml2-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils webkit2gtk-driver python3 clang-format
  libvulkan-dev curl minisign
  fonts-dejavu-core fonts-noto-color-emoji libcairo2-dev libpango1.0-dev mupdf-tools
  fonts-noto-core fonts-hosny-amiri
)
backports_packages=(libsqlcipher-dev sqlcipher)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
bp_missing=()
for p in "${backports_packages[@]}"; do
  v=$(dpkg-query -W -f='${Status} ${Version}' "$p" 2>/dev/null || true)
  case "$v" in
    *"ok installed 4.6"*) ;;
    *) bp_missing+=("$p") ;;
  esac
done

check_node() {
  # The front end's tools need Node.js 20.19 or newer; Debian 12's is 18, so a
  # newer one is brought into the user's cache (scripts/front-end-node.sh).
  if ! command -v node >/dev/null 2>&1; then
    echo "install-deps: Node.js is missing after installation" >&2
    return 1
  fi
  bash "$(dirname "$0")/front-end-node.sh" >/dev/null
}

command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -eq 0 ] && [ ${#bp_missing[@]} -eq 0 ]; then
  check_node
  echo "install-deps: everything is installed"
  exit 0
fi

if ! have_backports; then
  echo "deb http://deb.debian.org/debian bookworm-backports main" | $SUDO tee "$backports_list" >/dev/null
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ${#bp_missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends -t bookworm-backports "${bp_missing[@]}"
fi
check_node
echo "install-deps: done"
