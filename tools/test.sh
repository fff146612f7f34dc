#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the whole test suite (unit, integration
# and e2e) under a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
export KRVN_NO_DIALOGS=1 Malloc=1
# Serially: the process tests bind the default port range 8790-8799 on purpose.
cd build && xvfb-run -a -s "-screen 0 1600x1000x24" ctest --output-on-failure --timeout 600 "$@"
