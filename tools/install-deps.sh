#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, and the npm tools
# the page tests use. Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev zlib1g-dev nlohmann-json3-dev libcli11-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth nginx curl openssl wrk nodejs npm
  imagemagick  # screenshots of the window under Xvfb (import -window root)
  x11-utils    # xwininfo and xprop: the window's size and hints in the tests
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  # A node/npm that did not come from Debian (the image ships its own) satisfies the need too.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
  fi
  read -ra missing <<<"${missing[*]}"
  if ((${#missing[@]})); then
    echo "install-deps: installing ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# ES5 parser for the loading page test.
if [ ! -d tests/js/node_modules/acorn ]; then
  (cd tests/js && npm install --no-audit --no-fund --silent >/dev/null)
fi
