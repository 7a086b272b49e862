#!/usr/bin/env bash
# Builds everything and runs every test: the front end's tests, the native
# tests in the default build and again under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the end-to-end tests of the window (which
# start their own virtual display). Installs what it needs first. Prints each
# stage's duration at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_names=()
stage_secs=()
stage_start=0
stage_name=""
begin_stage() {
  end_stage
  stage_name=$1
  stage_start=$SECONDS
  echo "== $stage_name"
}
end_stage() {
  if [ -n "$stage_name" ]; then
    stage_names+=("$stage_name")
    stage_secs+=($((SECONDS - stage_start)))
    stage_name=""
  fi
}
report_stages() {
  local status=$?
  end_stage
  echo "== stage durations"
  local i
  for i in "${!stage_names[@]}"; do
    printf '%6ds  %s\n' "${stage_secs[$i]}" "${stage_names[$i]}"
  done
  printf '%6ds  total\n' "$SECONDS"
  return $status
}
trap report_stages EXIT

jobs=$(nproc)

begin_stage "dependencies"
bash scripts/install-deps.sh
begin_stage "engine"
bash scripts/build-engine.sh build/default build/asan

if [ -f ui/package.json ]; then
  begin_stage "front end: install, tests, build"
  # The system's Node.js when it is 20.19 or newer, else the one
  # scripts/front-end-node.sh keeps in the user's cache; --check says which
  # one builds and tests the front end, and fails when it is not the right one.
  node_dir=$(bash scripts/front-end-node.sh)
  (
    export PATH="${node_dir:+$node_dir:}$PATH"
    bash scripts/front-end-node.sh --check
    cd ui && npm ci --no-audit --no-fund && npm test && npm run build
  )
  begin_stage "front end: the set-up on a machine whose only Node.js is Debian's 18"
  bash tests/debian-node.sh
fi

for preset in default asan; do
  begin_stage "native build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  begin_stage "native tests: $preset"
  ctest --preset "$preset" -j "$jobs"
done

# The end-to-end suites start their own display, driver and profile each, so
# they run in lanes side by side; each lane's output is printed when it ends.
# The answers that come long after their request (also against the sanitizer
# program) spend most of their time waiting, so they have a lane of their own.
begin_stage "end-to-end suites"
e2e_lane() {
  local name=$1; shift
  local log="build/e2e-artifacts/lane-$name.log"
  mkdir -p build/e2e-artifacts
  (
    set -e
    for suite in "$@"; do
      eval "$suite"
    done
  ) >"$log" 2>&1
}
lane_a=(
  "echo '== end-to-end: the window under Xvfb, driven by WebKitWebDriver'"
  "python3 e2e/run_e2e.py build/default/rizuzavov --artifacts build/e2e-artifacts"
  "echo '== end-to-end: the chat view against the stand-in engine'"
  "python3 e2e/chat_e2e.py build/default/rizuzavov build/default/tests/support/fake-llama-server --artifacts build/e2e-artifacts/chat"
  "echo '== end-to-end: the chat view against the real engine with the tiny models'"
  "python3 e2e/chat_real_e2e.py build/default/rizuzavov build/default/tests/support/write-tiny-gguf --artifacts build/e2e-artifacts/chat-real"
)
lane_b=(
  "echo '== end-to-end: the models, knowledge and assistants views'"
  "python3 e2e/views_e2e.py build/default/rizuzavov build/default/tests/support/fake-llama-server --artifacts build/e2e-artifacts/views"
  "echo '== end-to-end: the graphics engine install in the models view'"
  "python3 e2e/gpu_e2e.py build/default/rizuzavov build/default/tests/support/fake-llama-server --artifacts build/e2e-artifacts/gpu"
  "echo '== end-to-end: the settings view'"
  "python3 e2e/settings_e2e.py build/default/rizuzavov --artifacts build/e2e-artifacts/settings"
  "echo '== end-to-end: web search in the chat view against the stand-in engine and search hosts'"
  "python3 e2e/web_search_e2e.py build/default/rizuzavov build/default/tests/support/fake-llama-server build/default/tests/support/stand-in-web --artifacts build/e2e-artifacts/web-search"
)
lane_c=(
  "echo '== end-to-end: answers that come long after their request'"
  "python3 e2e/chat_e2e.py build/default/rizuzavov build/default/tests/support/fake-llama-server --late-answers --artifacts build/e2e-artifacts/late-answers"
  "echo '== end-to-end: answers that come long after their request, against the sanitizer program'"
  "python3 e2e/chat_e2e.py build/asan/rizuzavov build/asan/tests/support/fake-llama-server --late-answers --pdf-helper build/default/fake-pdf-text --artifacts build/e2e-artifacts/late-answers-asan"
)
status_a=0
status_b=0
status_c=0
e2e_lane a "${lane_a[@]}" &
pid_a=$!
e2e_lane b "${lane_b[@]}" &
pid_b=$!
e2e_lane c "${lane_c[@]}" &
pid_c=$!
wait "$pid_a" || status_a=$?
wait "$pid_b" || status_b=$?
wait "$pid_c" || status_c=$?
cat build/e2e-artifacts/lane-a.log build/e2e-artifacts/lane-b.log build/e2e-artifacts/lane-c.log
if [ "$status_a" -ne 0 ] || [ "$status_b" -ne 0 ] || [ "$status_c" -ne 0 ]; then
  echo "end-to-end: a suite failed (lane a: $status_a, lane b: $status_b, lane c: $status_c)" >&2
  exit 1
fi
