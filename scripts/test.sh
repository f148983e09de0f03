#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the whole tree for i386 under
# AddressSanitizer + UndefinedBehaviorSanitizer, runs the suite, runs the engine's suite natively
# with LeakSanitizer and builds the native benchmarks, then builds the protocol engine's fuzz
# targets natively with clang and runs each for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

GEN=""
command -v ninja >/dev/null && GEN="-G Ninja"
JOBS=$(nproc)

cmake -S . -B build/asan $GEN -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake \
      -DCMAKE_BUILD_TYPE=Debug -DDLMS_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$JOBS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/asan --output-on-failure -j "$JOBS"

# Native (x86-64) build of what does not carry the host's 32-bit interface: the engine's suite (and the
# simulated meter's) under ASan + UBSan with LeakSanitizer, which cannot run under the emulator; the
# benchmarks are built, not run, in a native Release build.
cmake -S . -B build/native $GEN -DCMAKE_BUILD_TYPE=Debug -DDLMS_NATIVE=ON -DDLMS_SANITIZE=ON >/dev/null
cmake --build build/native -j "$JOBS"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1" \
  ctest --test-dir build/native --output-on-failure -j "$JOBS"
cmake -S . -B build/native-release $GEN -DCMAKE_BUILD_TYPE=Release -DDLMS_NATIVE=ON >/dev/null
cmake --build build/native-release -j "$JOBS" --target benchmarks

if command -v clang++ >/dev/null; then
  cmake -S . -B build/fuzz $GEN -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=Debug -DDLMS_FUZZ=ON >/dev/null
  cmake --build build/fuzz -j "$JOBS"
  FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "fuzz: $name for ${FUZZ_SECONDS}s"
    "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -max_len=4096 -print_final_stats=0 \
         "$work" >"$work.log" 2>&1 || { tail -n 60 "$work.log"; echo "fuzz: $name failed"; exit 1; }
    rm -rf "$work" "$work.log"
  done
fi
echo "all tests passed"
