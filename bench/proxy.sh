#!/usr/bin/env bash
# Proxy throughput and latency: korvane's reverse proxy against nginx as the upstream, beside
# nginx proxying to the same upstream (with and without upstream keep-alive; korvane opens a
# fresh connection per request, like the second) and the upstream asked directly. Static files
# of 1 KB and 1 MB; requests/s, p50 and p99 from wrk, with ratios against the direct figures.
#
#   bench/proxy.sh [path/to/korvane]        (default: build/korvane beside this folder)
#   DURATION=8 CONNECTIONS=8 THREADS=1 bench/proxy.sh
#
# Everything runs on 127.0.0.1 from a temp folder that is removed at the end; each wrk run is
# bounded by `timeout`, the whole script by LIMIT seconds (default 600).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
KORVANE="${1:-$HERE/../build/korvane}"
DURATION="${DURATION:-8}"
CONNECTIONS="${CONNECTIONS:-8}"
THREADS="${THREADS:-1}"
LIMIT="${LIMIT:-600}"

for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "proxy.sh: $tool is not installed (tools/install-deps.sh)" >&2; exit 2; }
done
[ -x "$KORVANE" ] || { echo "proxy.sh: no korvane binary at $KORVANE" >&2; exit 2; }
# The whole run is bounded; on the way out the EXIT trap below stops everything it started.
if [ -z "${KRVN_BENCH_BOUNDED:-}" ]; then
  KRVN_BENCH_BOUNDED=1 exec timeout "$LIMIT" "$0" "$@"
fi
# korvane opens a (hidden) window and needs a display.
if [ -z "${DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "proxy.sh: no DISPLAY and no xvfb-run" >&2; exit 2; }
  exec xvfb-run -a "$0" "$@"
fi

WORK="$(mktemp -d /tmp/krvn-bench-proxy-XXXXXX)"
# nginx workers run as an unprivileged user and must read the files.
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "proxy.sh: stopped (time limit ${LIMIT}s or signal)" >&2; exit 1' TERM INT

# Sets each named variable to a distinct port on 127.0.0.1 that nothing answers on, from a
# range the system does not hand out on its own.
pick_ports() {
  local name p used=" "
  for name in "$@"; do
    while :; do
      p=$((20000 + RANDOM % 12000))
      [[ $used == *" $p "* ]] && continue
      (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue
      used+="$p "; printf -v "$name" %s "$p"; break
    done
  done
}

wait_port() {
  for _ in $(seq 1 500); do
    curl -s -o /dev/null --max-time 1 -H "Host: 127.0.0.1:$1" "http://127.0.0.1:$1/" && return 0
    sleep 0.02
  done
  echo "proxy.sh: nothing listens on port $1" >&2
  return 1
}

pick_ports UP_PORT NK_PORT NF_PORT KV_PORT

mkdir -p "$WORK/html" "$WORK/up/logs" "$WORK/px/logs" "$WORK/appdata/Korvane"
head -c 1024 /dev/urandom > "$WORK/html/small.bin"
head -c 1048576 /dev/urandom > "$WORK/html/large.bin"

common() {  # $1: prefix folder
  cat <<EOF
worker_processes 1;
error_log $1/logs/error.log warn;
pid $1/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $1/tb; proxy_temp_path $1/tp; fastcgi_temp_path $1/tf;
  uwsgi_temp_path $1/tu; scgi_temp_path $1/ts;
  default_type application/octet-stream;
  keepalive_requests 100000;
EOF
}

{ common "$WORK/up"; cat <<EOF
  server {
    listen 127.0.0.1:$UP_PORT;
    root $WORK/html;
    location = /health { return 200 "ok"; }
  }
}
EOF
} > "$WORK/up/nginx.conf"

{ common "$WORK/px"; cat <<EOF
  upstream kept { server 127.0.0.1:$UP_PORT; keepalive 64; }
  server {
    listen 127.0.0.1:$NK_PORT;
    location / { proxy_pass http://kept; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
  server {
    listen 127.0.0.1:$NF_PORT;
    location / { proxy_pass http://127.0.0.1:$UP_PORT; }
  }
}
EOF
} > "$WORK/px/nginx.conf"

nginx -p "$WORK/up" -c "$WORK/up/nginx.conf" -g 'daemon off;' & PIDS+=($!)
nginx -p "$WORK/px" -c "$WORK/px/nginx.conf" -g 'daemon off;' & PIDS+=($!)

cat > "$WORK/appdata/Korvane/config.json" <<EOF
{"server": "http://127.0.0.1:$UP_PORT", "token": "", "auth_token": "", "public_url": "",
 "vcam_res": "720", "vcam_fps": 30, "auto_start": false, "config_version": 9}
EOF
APPDATA="$WORK/appdata" KRVN_NO_DIALOGS=1 Malloc=1 "$KORVANE" --no-window --port "$KV_PORT" \
  > "$WORK/korvane.log" 2>&1 & PIDS+=($!)

wait_port "$UP_PORT"; wait_port "$NK_PORT"; wait_port "$NF_PORT"; wait_port "$KV_PORT"
# Let korvane's own window finish its start (probe, first page) before measuring.
for _ in $(seq 1 500); do grep -q "窗口已加载页面" "$WORK/korvane.log" && break; sleep 0.02; done

# Prints "requests/s p50_ms p99_ms" for one wrk run.
measure() {
  local url=$1 out
  out=$(timeout $((DURATION + 30)) wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$url")
  if echo "$out" | grep -q "Non-2xx"; then echo "proxy.sh: non-2xx replies from $url" >&2; echo "$out" >&2; return 1; fi
  echo "$out" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.1f %.3f %.3f\n", rps, p50, p99 }'
}

declare -A RPS P50 P99
TARGETS=(direct nginx-keepalive nginx-fresh korvane)
declare -A PORT=([direct]=$UP_PORT [nginx-keepalive]=$NK_PORT [nginx-fresh]=$NF_PORT [korvane]=$KV_PORT)

for size in small large; do
  for t in "${TARGETS[@]}"; do
    url="http://127.0.0.1:${PORT[$t]}/$size.bin"
    # A short warm-up so every server has its connections and caches in place.
    timeout 20 wrk -t1 -c2 -d1s "$url" >/dev/null
    read -r r p50 p99 < <(measure "$url")
    RPS[$t,$size]=$r; P50[$t,$size]=$p50; P99[$t,$size]=$p99
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

echo
echo "Proxy benchmark: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, 127.0.0.1, nginx $(nginx -v 2>&1 | sed 's/.*\///'), $(nproc) cores"
printf "%-6s %-16s %10s %9s %9s | %8s %8s %8s\n" size target "req/s" "p50 ms" "p99 ms" "rps/dir" "p50/dir" "p99/dir"
for size in small large; do
  label=$([ $size = small ] && echo 1KB || echo 1MB)
  for t in "${TARGETS[@]}"; do
    printf "%-6s %-16s %10s %9s %9s | %8s %8s %8s\n" "$label" "$t" "${RPS[$t,$size]}" "${P50[$t,$size]}" "${P99[$t,$size]}" \
      "$(ratio "${RPS[$t,$size]}" "${RPS[direct,$size]}")" \
      "$(ratio "${P50[$t,$size]}" "${P50[direct,$size]}")" \
      "$(ratio "${P99[$t,$size]}" "${P99[direct,$size]}")"
  done
  printf "%-6s %-16s %10s %9s %9s | rps %s, p50 %s, p99 %s of nginx-fresh\n" "$label" "korvane/nginx" "" "" "" \
    "$(ratio "${RPS[korvane,$size]}" "${RPS[nginx-fresh,$size]}")" \
    "$(ratio "${P50[korvane,$size]}" "${P50[nginx-fresh,$size]}")" \
    "$(ratio "${P99[korvane,$size]}" "${P99[nginx-fresh,$size]}")"
done
