#!/usr/bin/env bash
# Builds korvane with AddressSanitizer and UBSan (build-asan/) and closes its window while frames
# flow, many times over: `tools/asan-close.sh [repeats]` (default 30). Any sanitizer report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRVN_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)" --target korvane e2e_tests fake_service
# Leak reports are off: the toolkit and the process-long backend are never freed by design.
export KRVN_NO_DIALOGS=1 Malloc=1 ASAN_OPTIONS=detect_leaks=0 KRVN_CLOSE_REPEAT="${1:-30}"
cd build-asan
exec xvfb-run -a -s "-screen 0 1600x1000x24" ./e2e_tests \
  --gtest_filter='WholeRoad.ClosingWhileFramesFlow:WholeRoad.SelfTestStreamsTheDemoPageIntoTheCameraDevice'
