#!/usr/bin/env bash
# Builds everything and runs every test: the front end's tests, the native
# tests in the default build and again under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the end-to-end tests of the window (which
# start their own virtual display). Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build-engine.sh build/default build/asan
jobs=$(nproc)

if [ -f ui/package.json ]; then
  (cd ui && npm ci --no-audit --no-fund && npm test && npm run build)
fi

for preset in default asan; do
  echo "== native build and tests: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== end-to-end: the window under Xvfb, driven by WebKitWebDriver"
python3 e2e/run_e2e.py build/default/rizuzavov --artifacts build/e2e-artifacts
echo "== end-to-end: the chat view against the stand-in engine"
python3 e2e/chat_e2e.py build/default/rizuzavov build/default/tests/support/fake-llama-server \
  --artifacts build/e2e-artifacts/chat
echo "== end-to-end: answers that come long after their request"
python3 e2e/chat_e2e.py build/default/rizuzavov build/default/tests/support/fake-llama-server --late-answers \
  --artifacts build/e2e-artifacts/late-answers
echo "== end-to-end: the chat view against the real engine with the tiny models"
python3 e2e/chat_real_e2e.py build/default/rizuzavov build/default/tests/support/write-tiny-gguf \
  --artifacts build/e2e-artifacts/chat-real
echo "== end-to-end: the models, knowledge and assistants views"
python3 e2e/views_e2e.py build/default/rizuzavov build/default/tests/support/fake-llama-server \
  --artifacts build/e2e-artifacts/views
echo "== end-to-end: the graphics engine install in the models view"
python3 e2e/gpu_e2e.py build/default/rizuzavov build/default/tests/support/fake-llama-server \
  --artifacts build/e2e-artifacts/gpu
echo "== end-to-end: the settings view"
python3 e2e/settings_e2e.py build/default/rizuzavov --artifacts build/e2e-artifacts/settings
echo "== end-to-end: web search in the chat view against the stand-in engine and search hosts"
python3 e2e/web_search_e2e.py build/default/rizuzavov build/default/tests/support/fake-llama-server \
  build/default/tests/support/stand-in-web --artifacts build/e2e-artifacts/web-search
