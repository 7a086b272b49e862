#!/usr/bin/env bash
# Builds the application and starts it. Installs what it needs first. Each
# step is skipped or quick when its result is up to date, so a second run
# starts the program at once; ./build/default/rizuzavov starts the built
# program without any of them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build-engine.sh build/default
if [ -f ui/package.json ]; then
  # The front end's Node.js: the system's when it is 20.19 or newer, else the
  # one scripts/front-end-node.sh keeps in the user's cache.
  node_dir=$(bash scripts/front-end-node.sh)
  (
    cd ui
    export PATH="${node_dir:+$node_dir:}$PATH"
    # npm records what it installed in node_modules/.package-lock.json.
    if [ ! node_modules/.package-lock.json -nt package-lock.json ]; then
      npm ci --no-audit --no-fund
    fi
    # Built again when any source, setting or dependency is newer than the build.
    if [ ! -f dist/index.html ] || [ -n "$(find . -path ./dist -prune -o -path ./node_modules -prune -o \
        -type f -newer dist/index.html -print -quit)" ] || [ node_modules/.package-lock.json -nt dist/index.html ]; then
      npm run build
    fi
  )
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec ./build/default/rizuzavov "$@"
