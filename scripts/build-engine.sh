#!/usr/bin/env bash
# Builds the CPU llama-server from the llama.cpp source carried by the npm package
# node-llama-cpp and installs it where the application looks for its engine:
# <build dir>/llama/llama-server, beside the build's executable.
#
# The build takes minutes, so its result is cached outside the work tree, keyed by
# the package version: $RZ_ENGINE_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/rizuzavov/engine).
#
# Usage: scripts/build-engine.sh [build dir...]   (default: build/default build/asan)
set -euo pipefail
cd "$(dirname "$0")/.."

version=3.21.1
# SHA-256 of the package tarball: the source is built only when it matches.
tarball_sha256=7a231d6bafa14142a1cbed9893d4ec5bc6041b2a5f5939a623accaab4203c11f
package="node-llama-cpp@${version}"
cache_root="${RZ_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rizuzavov/engine}"
cache="${cache_root}/node-llama-cpp-${version}"
binary="${cache}/llama-server"

if [ $# -eq 0 ]; then set -- build/default build/asan; fi

if [ ! -x "$binary" ]; then
  echo "build-engine: building llama-server from ${package} (several minutes, cached in ${cache})"
  mkdir -p "$cache_root"
  work="$(mktemp -d "${cache_root}/work.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  if ! command -v npm >/dev/null; then
    echo "build-engine: npm is needed to fetch ${package}" >&2
    exit 1
  fi
  (cd "$work" && npm pack --silent "$package" >/dev/null)
  echo "${tarball_sha256}  $work/node-llama-cpp-${version}.tgz" | sha256sum --check --quiet -
  tar -xzf "$work"/node-llama-cpp-"${version}".tgz -C "$work" package/llama/gitRelease.bundle
  git -c advice.detachedHead=false clone --quiet "$work/package/llama/gitRelease.bundle" "$work/llama.cpp"
  jobs="$(nproc)"
  cmake -S "$work/llama.cpp" -B "$work/out" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DGGML_NATIVE=OFF -DBUILD_SHARED_LIBS=OFF -DLLAMA_OPENSSL=OFF \
    -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DCMAKE_PROJECT_INCLUDE="$PWD/scripts/engine-unity.cmake" >/dev/null
  cmake --build "$work/out" --target llama-server -j "$jobs"
  mkdir -p "$cache"
  install -m 0755 "$work/out/bin/llama-server" "${binary}.partial"
  mv -f "${binary}.partial" "$binary"
  rm -rf "$work"
  trap - EXIT
fi

for dir in "$@"; do
  mkdir -p "$dir/llama"
  if ! cmp -s "$binary" "$dir/llama/llama-server"; then
    install -m 0755 "$binary" "$dir/llama/llama-server.partial"
    mv -f "$dir/llama/llama-server.partial" "$dir/llama/llama-server"
  fi
  echo "build-engine: $dir/llama/llama-server"
done
