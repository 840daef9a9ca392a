#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
build=${TARVIX_BUILD:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIX_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
# Slow end-to-end groups run too; ctest's summary is the closing line. Tests against real
# servers, sound and namespaces keep real time limits, so a test that fails is run once more
# before it counts (its first failure stays in the output).
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 || status=$?
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh || status=1
fi
exit $status
