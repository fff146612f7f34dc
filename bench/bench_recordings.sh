#!/bin/sh
# Runs the recording benchmark; korvane opens a (hidden) window, so it needs a display.
# Usage: bench/bench_recordings.sh [build-dir] [benchmark options]
set -e
build=${1:-build}
[ $# -gt 0 ] && shift
exec env Malloc=1 xvfb-run -a "$build/bench/bench_recordings" "$@"
