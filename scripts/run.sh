#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it; every argument goes to harborvault.
# Build output goes to standard error: standard output belongs to the MCP protocol.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DHARBORVAULT_BUILD_TESTS=OFF >&2
cmake --build "$root/build-release" --target harborvault >&2
exec "$root/build-release/harborvault" "$@"
