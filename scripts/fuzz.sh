#!/usr/bin/env bash
# Builds the libFuzzer targets of the wire formats with clang (address and undefined-behaviour
# sanitizers) in their own build folder and runs each for a bounded time. An input that makes
# a target fail is copied into tests/fuzz/regressions/TARGET/, where the normal test build
# runs it from then on, and the script fails.
#   TARVIX_FUZZ_SECONDS  time per target (default 20)
#   TARVIX_FUZZ_BUILD    build folder (default build-fuzz)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${TARVIX_FUZZ_SECONDS:-20}
out=${TARVIX_FUZZ_BUILD:-build-fuzz}
cxx=${TARVIX_FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx no está instalado (scripts/packages.d/fuzz.txt)" >&2
  exit 1
fi
mkdir -p "$out/obj"
# clang 16 with libstdc++ 12: std::expected needs the concepts level that GCC reports.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g -fno-omit-frame-pointer
       -fno-sanitize-recover=undefined -I"$top")
objs=()
for src in proto/*.cpp; do
  obj="$out/obj/$(basename "${src%.cpp}").o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find proto -name '*.hpp' -newer "$obj" -print -quit)" ]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done
status=0
for src in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "${src%.cpp}")
  target=${name#fuzz_}
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "$src" "${objs[@]}" -lfmt -lcrypto -o "$out/$name"
  corpus="$out/corpus/$target"
  artifacts="$out/artifacts/$target"
  mkdir -p "$corpus" "$artifacts" "tests/fuzz/regressions/$target"
  echo "fuzz: $target durante ${seconds} s"
  if ! "$out/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=0 \
      -artifact_prefix="$artifacts/" "$corpus" "tests/fuzz/seeds/$target" \
      "tests/fuzz/regressions/$target" >"$out/$name.log" 2>&1; then
    status=1
    tail -n 40 "$out/$name.log" >&2
    for crash in "$artifacts"/*; do
      [ -f "$crash" ] || continue
      cp "$crash" "tests/fuzz/regressions/$target/"
      echo "fuzz: $target falla con $(basename "$crash"); guardado en tests/fuzz/regressions/$target/" >&2
    done
  else
    grep -E '^Done|^#[0-9]+.*DONE' "$out/$name.log" | tail -n 1 || true
  fi
done
exit $status
