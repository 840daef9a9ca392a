#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/CMakeLists.txt) with clang and the address and
# undefined-behaviour sanitizers in their own build folder and runs each for a bounded time,
# several at once. An input that makes a target fail is copied into
# tests/fuzz/regressions/TARGET/, where the normal test build runs it from then on, and the
# script fails.
#   TARVIX_FUZZ_SECONDS  time per target (default 20)
#   TARVIX_FUZZ_JOBS     targets run and sources compiled at once (default: the cores)
#   TARVIX_FUZZ_BUILD    build folder (default build-fuzz)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${TARVIX_FUZZ_SECONDS:-20}
jobs=${TARVIX_FUZZ_JOBS:-$(nproc)}
out=${TARVIX_FUZZ_BUILD:-build-fuzz}
cxx=${TARVIX_FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx no está instalado (scripts/packages.d/fuzz.txt)" >&2
  exit 1
fi
cmake -S tests/fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
if ! cmake --build "$out" -j "$jobs" >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  exit 1
fi
# The targets that keep files write them in memory where the machine has it.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

names=()
for src in tests/fuzz/fuzz_*.cpp; do names+=("$(basename "${src%.cpp}")"); done

run_target() {
  local name=$1 target=${1#fuzz_}
  local corpus="$out/corpus/$target" artifacts="$out/artifacts/$target"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts" "tests/fuzz/seeds/$target" "tests/fuzz/regressions/$target"
  if "$out/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=0 \
      -artifact_prefix="$artifacts/" "$corpus" "tests/fuzz/seeds/$target" \
      "tests/fuzz/regressions/$target" >"$out/$name.log" 2>&1; then
    echo 0 >"$out/$name.status"
  else
    echo 1 >"$out/$name.status"
  fi
}

echo "fuzz: ${#names[@]} objetivos durante ${seconds} s cada uno, ${jobs} a la vez"
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$name" &
done
wait

status=0
for name in "${names[@]}"; do
  target=${name#fuzz_}
  if [ "$(cat "$out/$name.status")" = 0 ]; then
    echo "fuzz: $target: $(grep -E '^Done' "$out/$name.log" | tail -n 1)"
    continue
  fi
  status=1
  tail -n 40 "$out/$name.log" >&2
  for crash in "$out/artifacts/$target"/*; do
    [ -f "$crash" ] || continue
    cp "$crash" "tests/fuzz/regressions/$target/"
    echo "fuzz: $target falla con $(basename "$crash"); guardado en tests/fuzz/regressions/$target/" >&2
  done
done
exit $status
