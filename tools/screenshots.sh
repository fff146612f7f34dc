#!/usr/bin/env bash
# Screenshots of the real window under a virtual display: first the loading page against a
# service that cannot be reached, then the demo service's page once its frames reach the bridge
# and a stand-in camera device (a FIFO) receives them.
#
#   tools/screenshots.sh [out-folder]      (default: build/screenshots)
#
# Needs a build (build/korvane, build/tools/fake_service) and xvfb-run and ImageMagick's import.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT="$(realpath -m "${1:-build/screenshots}")"
mkdir -p "$OUT"

if [ -z "${KRVN_SCREENSHOT_DISPLAY:-}" ]; then
  KRVN_SCREENSHOT_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi

export Malloc=1 KRVN_NO_DIALOGS=1
WORK="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Polls until `cmd` succeeds, at most `secs` seconds.
wait_for() {
  local secs=$1
  shift
  for _ in $(seq $((secs * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "screenshots.sh: gave up waiting for: $*" >&2
  return 1
}

# Starts korvane with its own settings folder; its output goes to $WORK/<name>.log.
start_korvane() {
  local name=$1
  shift
  mkdir -p "$WORK/$name"
  APPDATA="$WORK/$name" XDG_RUNTIME_DIR="$WORK/$name" ./build/korvane "$@" >"$WORK/$name.log" 2>&1 &
  pids+=($!)
}

port_of() { sed -n 's|^本地服务已启动: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$WORK/$1.log" | head -1; }

# 1. The loading page: nothing listens on port 9, so it explains the unreachable service.
start_korvane loading --server http://127.0.0.1:9
wait_for 60 grep -q "窗口已加载页面" "$WORK/loading.log"
# The first probe fails at once (connection refused); the pause only lets the page draw it.
sleep 3
import -window root "$OUT/1-loading-page.png"
kill "${pids[-1]}"

# 2. The demo service's page through the proxy, with the mock camera and frames flowing.
./build/tools/fake_service --mode node >"$WORK/service.out" &
pids+=($!)
wait_for 10 grep -q '^listening' "$WORK/service.out"
service="http://127.0.0.1:$(awk '/^listening/{print $2}' "$WORK/service.out")"
# A stand-in camera device: a FIFO named like ours, drained so frame writes never block.
mkdir -p "$WORK/dev" "$WORK/sys/class/video4linux/video0"
echo "RO zidad" >"$WORK/sys/class/video4linux/video0/name"
mkfifo "$WORK/dev/video0"
cat <>"$WORK/dev/video0" >/dev/null &
pids+=($!)
export KRVN_DEV_ROOT="$WORK/dev" KRVN_SYSFS_ROOT="$WORK/sys"
start_korvane demo --fake-cam --server "$service"
wait_for 60 grep -q "窗口已加载页面" "$WORK/demo.log"
port=$(port_of demo)
wait_for 60 bash -c "curl -s http://127.0.0.1:$port/desktop/bridge/status | grep -q '\"frames\":[1-9][0-9]'"
import -window root "$OUT/2-demo-page.png"
curl -s "http://127.0.0.1:$port/desktop/bridge/status"
echo
echo "screenshots in $OUT"
