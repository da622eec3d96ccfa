#!/usr/bin/env bash
# Side-by-side load figures for the HTTP transport, all on 127.0.0.1: wrk POSTing tools/call (unique
# ids, sessions on) at 16 and 64 connections against harborvault (get_working_directory), asking for
# a JSON reply and for an event-stream reply (what SDK clients accept), and the null
# server (bench/null_server.cpp: Beast answering a fixed reply, the floor), then harborvault's share
# of the floor's calls/s and its p99 against the floor's; the resident memory of harborvault idle,
# after the load and with 100 open event streams. REFERENCE=1 adds the reference server-everything
# (echo; npm install in this folder first). Prints figures; asserts nothing.
# Needs: wrk, curl, python3. HV_BINARY and NULL_SERVER name the binaries (a build with
# -DHARBORVAULT_BUILD_BENCH=ON makes bench/null_server); DURATION (10s) the length of each run,
# WRK_THREADS (4) the threads of wrk.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
hv="${HV_BINARY:-$root/build/harborvault}"
null="${NULL_SERVER:-$(dirname "$hv")/bench/null_server}"
duration="${DURATION:-10s}"
hv_port="${HV_PORT:-18080}"
null_port="${NULL_PORT:-18082}"
ref_port="${REF_PORT:-18081}"
sandbox="$(mktemp -d)"
results="$(mktemp)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$sandbox" "$results"; }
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
# one wrk run; prints its figures and records "name connections calls/s p99(ms)" in $results
measure() {
  local name="$1" url="$2" c="$3" tool="$4" args="$5" sid="$6" accept="${7:-application/json, text/event-stream}" out rps p99
  echo "-- $name, $c connections, $duration, Accept: $accept (load before: $(cut -d' ' -f1-3 /proc/loadavg))"
  out="$(SESSION="$sid" TOOL="$tool" ARGS="$args" ACCEPT="$accept" wrk -t "${WRK_THREADS:-4}" -c "$c" -d "$duration" --latency -s "$here/tools_call.lua" "$url")"
  grep -E 'Requests/sec|Latency |50%|99%|Non-2xx|Socket errors' <<<"$out"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub("us", "", v); v /= 1000} else if (v ~ /ms$/) {sub("ms", "", v)} else if (v ~ /s$/) {sub("s", "", v); v *= 1000}; print v}' <<<"$out")"
  echo "$name $c $rps $p99" >>"$results"
}
streams() {
  local name="$1" port="$2" pid="$3"
  coproc streams { python3 "$here/open_streams.py" 127.0.0.1 "$port" /mcp 100; }
  read -r line <&"${streams[0]}"
  sleep 1
  echo "== $name: $line event streams, RSS $(rss "$pid")"
  echo >&"${streams[1]}"
  wait "$streams_PID" || true
}

"$hv" -transport=http -http-host=127.0.0.1 -http-port="$hv_port" -sandbox="$sandbox" 2>/dev/null &
pids+=($!)
hv_pid=$!
wait_up "http://127.0.0.1:$hv_port/health"
"$null" "$null_port" >/dev/null &
pids+=($!)
null_pid=$!
for _ in $(seq 200); do curl -s -o /dev/null -X POST -d '{}' "http://127.0.0.1:$null_port/mcp" && break; sleep 0.05; done

hv_url="http://127.0.0.1:$hv_port/mcp"
null_url="http://127.0.0.1:$null_port/mcp"
hv_sid="$(open_session "$hv_url")"
echo "== harborvault: idle RSS $(rss "$hv_pid"); null server: idle RSS $(rss "$null_pid")"
# Each connection count measures both servers back to back, so that both see the same machine.
for c in 16 64; do
  measure null-server "$null_url" "$c" get_working_directory '{}' ""
  measure harborvault-json "$hv_url" "$c" get_working_directory '{}' "$hv_sid" "application/json"
  measure harborvault-events "$hv_url" "$c" get_working_directory '{}' "$hv_sid" "text/event-stream"
done
echo "== harborvault: RSS after load $(rss "$hv_pid"); null server: $(rss "$null_pid")"
streams harborvault "$hv_port" "$hv_pid"

echo "== harborvault against the null server (calls/s share, p99 ratio)"
awk '{rps[$1 " " $2] = $3; p99[$1 " " $2] = $4}
     END {for (c = 16; c <= 64; c *= 4) for (k = 0; k < 2; k++) {
       kind = k == 0 ? "json" : "events"
       h = "harborvault-" kind " " c; n = "null-server " c
       printf "%2d connections, %-6s replies: %8.0f / %8.0f calls/s = %3.0f%%   p99 %6.2f / %6.2f ms = %4.1fx\n",
              c, kind, rps[h], rps[n], 100 * rps[h] / rps[n], p99[h], p99[n], p99[h] / p99[n] }}' "$results"

if [[ "${REFERENCE:-0}" == 1 ]]; then
  (cd "$here" && PORT=$ref_port exec npx --no-install mcp-server-everything streamableHttp >/dev/null 2>&1) &
  pids+=($!)
  wait_up "http://127.0.0.1:$ref_port/mcp" || true
  ref_url="http://127.0.0.1:$ref_port/mcp"
  ref_sid="$(open_session "$ref_url")"
  for c in 16 64; do measure server-everything "$ref_url" "$c" echo '{"message":"hi"}' "$ref_sid"; done
fi
