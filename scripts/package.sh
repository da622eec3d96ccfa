#!/usr/bin/env bash
# Builds the Debian package harborvault_<version>_<arch>.deb and prints its path.
#   scripts/package.sh             a Release build of the program alone, in build-package/
#   scripts/package.sh BUILD_DIR   the build in BUILD_DIR (configured there already, or made there
#                                  as a Release build), brought up to date first
# Install it with: sudo apt install ./harborvault_<version>_<arch>.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --package

dir=$(realpath -m "${1:-$root/build-package}")
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARBORVAULT_BUILD_TESTS=OFF >&2
fi
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target harborvault harborvault_docs >&2
out="$dir/package"
rm -rf "$out"
mkdir -p "$out"
# CPack stages the install, strips the program and asks dpkg-shlibdeps for its library packages.
(cd "$dir" && cpack --config "$dir/CPackConfig.cmake" -B "$out" >&2)
deb=$(find "$out" -maxdepth 1 -name 'harborvault_*.deb' -print -quit)
[ -n "$deb" ] || { echo "package: cpack made no harborvault_*.deb in $out" >&2; exit 1; }
echo "$deb"
