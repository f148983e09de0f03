#!/usr/bin/env bash
# The main job: builds the plug-in, its host and the simulated meter, starts the simulated meter on a
# free local port and lets plugin-host read it with examples/demo-wrapper.xml (the clock and a handful of
# registers every 5 s). Rows go to standard output as JSON lines, the log to standard error.
#   SECONDS_TO_RUN=60 ./scripts/run.sh      # read for longer (default 20 s)
#   ./scripts/run.sh --rows csv             # further options go to plugin-host
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
GEN=""
command -v ninja >/dev/null && GEN="-G Ninja"
cmake -S . -B build/release $GEN -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target dlmscosem plugin-host meter-sim >/dev/null

ready=$(mktemp)
build/release/meter-sim >"$ready" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$ready"' EXIT
for _ in $(seq 100); do
  grep -q '^READY' "$ready" && break
  sleep 0.1
done
channel=$(sed -n 's/^READY //p' "$ready")
[ -n "$channel" ] || { echo "run: the simulated meter did not start" >&2; exit 1; }
echo "run: simulated meter at $channel; reading it for ${SECONDS_TO_RUN:-20} s" >&2
build/release/plugin-host build/release/dlmscosem.so \
  --source meter1="$channel" --config meter1=examples/demo-wrapper.xml \
  --seconds "${SECONDS_TO_RUN:-20}" "$@"
