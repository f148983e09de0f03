#!/usr/bin/env bash
# The main job: builds the plug-in and its host, then lets the host load the plug-in,
# print its module information and run a command round trip.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
GEN=""
command -v ninja >/dev/null && GEN="-G Ninja"
cmake -S . -B build/release $GEN -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/plugin-host build/release/dlmscosem.so "$@"
