#!/usr/bin/env bash
# Side-by-side load figures for the HTTP transport: wrk POSTing tools/call (unique ids) at 16 and 64
# connections against harborvault (get_working_directory) and the reference server-everything in
# streamable HTTP mode (echo), both on 127.0.0.1; then the resident memory of each idle, after the
# load, and with 100 open event streams. Prints figures; asserts nothing.
# Needs: wrk, curl, python3, node/npm (npm install in this folder). HV_BINARY names the binary.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
hv="${HV_BINARY:-$root/build/harborvault}"
duration="${DURATION:-10s}"
hv_port=18080
ref_port=18081
sandbox="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$sandbox"; }
trap cleanup EXIT

rss() { awk '/VmRSS/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
wait_up() { for _ in $(seq 200); do curl -s -o /dev/null "$1" && return 0; sleep 0.05; done; echo "not up: $1" >&2; exit 1; }
# initialize and notifications/initialized; prints the session id (empty when the server has none)
open_session() {
  local url="$1" sid
  sid="$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"wrk","version":"1"}}}' \
    "$url" | awk -F': ' 'tolower($1)=="mcp-session-id" {gsub("\r",""); print $2}')"
  curl -s -o /dev/null -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    ${sid:+-H "Mcp-Session-Id: $sid"} -d '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$url"
  echo "$sid"
}
load() {
  local name="$1" url="$2" pid="$3" tool="$4" args="$5" sid
  sid="$(open_session "$url")"
  echo "== $name: idle RSS $(rss "$pid")"
  for c in 16 64; do
    echo "-- $name, $c connections, $duration"
    SESSION="$sid" TOOL="$tool" ARGS="$args" wrk -t 4 -c "$c" -d "$duration" --latency -s "$here/tools_call.lua" "$url" |
      grep -E 'Requests/sec|Latency|50%|99%|Non-2xx|Socket errors'
  done
  echo "== $name: RSS after load $(rss "$pid")"
  local port="${url#http://127.0.0.1:}"
  port="${port%%/*}"
  coproc streams { python3 "$here/open_streams.py" 127.0.0.1 "$port" /mcp 100; }
  read -r line <&"${streams[0]}"
  sleep 1
  echo "== $name: $line event streams, RSS $(rss "$pid")"
  echo >&"${streams[1]}"
  wait "$streams_PID" || true
}

"$hv" -transport=http -http-host=127.0.0.1 -http-port=$hv_port -sandbox="$sandbox" 2>/dev/null &
pids+=($!)
hv_pid=$!
wait_up "http://127.0.0.1:$hv_port/health"

(cd "$here" && PORT=$ref_port exec npx --no-install mcp-server-everything streamableHttp >/dev/null 2>&1) &
pids+=($!)
wait_up "http://127.0.0.1:$ref_port/mcp" || true
ref_pid="$(pgrep -f "mcp-server-everything streamableHttp" | head -1)"

load harborvault "http://127.0.0.1:$hv_port/mcp" "$hv_pid" get_working_directory '{}'
load server-everything "http://127.0.0.1:$ref_port/mcp" "$ref_pid" echo '{"message":"hi"}'
