#!/usr/bin/env bash
# Builds the application and starts it. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build-engine.sh build/default
if [ -f ui/package.json ]; then
  (cd ui && npm ci --no-audit --no-fund && npm run build)
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec ./build/default/rizuzavov "$@"
