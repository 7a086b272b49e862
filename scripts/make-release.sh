#!/usr/bin/env bash
# Packs a build as a signed release:
#   scripts/make-release.sh <build dir> <minisign secret key> <out dir> [version] [download url base]
# The archive rizuzavov-<version>-linux-x86_64.tar.gz holds one folder with
# every program the application runs from beside itself (the executable and
# the PDF text helper, debug information stripped; llama/llama-server) and
# RELEASE (the version). It is signed with the given secret key and a
# trusted comment "version:<version>", and latest.json announces it.
# The secret key never enters the repository; minisign asks for its password
# unless the key has none.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 <build dir> <secret key> <out dir> [version] [url base]" >&2
  exit 2
fi
build=$1
secret=$2
out=$3
version=${4:-}
url_base=${5:-}

if [ -z "$version" ]; then
  version=$(sed -n 's/^project(rizuzavov VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
fi
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "make-release: version '$version' is not X.Y.Z" >&2
  exit 2
fi
programs=(rizuzavov rizuzavov-pdf-text llama/llama-server)
for p in "${programs[@]}"; do
  f="$build/$p"
  [ -f "$f" ] || { echo "make-release: $f is missing" >&2; exit 1; }
done

name="rizuzavov-$version-linux-x86_64"
archive="$name.tar.gz"
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

for p in "${programs[@]}"; do
  mkdir -p "$(dirname "$stage/$name/$p")"
  cp "$build/$p" "$stage/$name/$p"
done
strip --strip-debug "$stage/$name/rizuzavov" "$stage/$name/rizuzavov-pdf-text"
printf '%s\n' "$version" >"$stage/$name/RELEASE"
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$out/$archive" "$name"

rm -f "$out/$archive.minisig"
minisign -S -s "$secret" -m "$out/$archive" -x "$out/$archive.minisig" -t "version:$version"
signature=$(base64 -w0 "$out/$archive.minisig")

url="${url_base:+${url_base%/}/}$archive"
python3 - "$out/latest.json" "$version" "$url" "$signature" <<'PY'
import datetime, json, sys
path, version, url, signature = sys.argv[1:]
manifest = {
    "version": version,
    "notes": "",
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64": {"url": url, "signature": signature}},
}
with open(path, "w") as f:
    json.dump(manifest, f, indent=2)
PY
echo "make-release: $out/$archive and $out/latest.json"
