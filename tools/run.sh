#!/usr/bin/env bash
# Installs what is missing, builds, and runs korvane. Without --server of its own it starts the
# demo service on 127.0.0.1 and points the client at it, so the whole road is visible here.
# Extra arguments go to korvane (e.g. --server https://my.service.example).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
export Malloc=1
run=(./build/korvane "$@")
if [[ " $* " != *" --server"* ]]; then
  ./build/tools/fake_service --mode node > /tmp/korvane-demo.out &
  demo=$!
  trap 'kill $demo 2>/dev/null' EXIT
  for _ in $(seq 100); do grep -q '^listening' /tmp/korvane-demo.out && break; sleep 0.1; done
  run+=(--server "http://127.0.0.1:$(awk '/^listening/{print $2}' /tmp/korvane-demo.out)")
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a "${run[@]}"
fi
"${run[@]}"
