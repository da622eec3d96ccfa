#!/usr/bin/env bash
# Checks the Debian package as a user meets it, and the install the package is made from:
#   tests/package/check_package.sh DEB BUILD_DIR
# The package unpacked with dpkg-deb holds the program, its man page, the systemd unit and the
# copyright file; the unpacked program reports the package's version and answers an MCP
# initialize over standard input; the man page shows every option the program takes; the unit
# passes systemd-analyze verify where that runs; lintian finds no error; `cmake --install` of the
# build puts the same files under a prefix.
set -euo pipefail
deb=$(realpath "$1")
build=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package check: FAILED: $*" >&2
  exit 1
}
step() { echo "package check: $*" >&2; }

step "unpacking $(basename "$deb")"
dpkg-deb -x "$deb" "$work/root"
bin="$work/root/usr/bin/harborvault"
[ -x "$bin" ] || fail "usr/bin/harborvault is not in the package"
for f in usr/share/man/man1/harborvault.1.gz usr/lib/systemd/system/harborvault.service \
         usr/share/doc/harborvault/copyright usr/share/doc/harborvault/changelog.gz; do
  [ -f "$work/root/$f" ] || fail "$f is not in the package"
done
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libstdc++6 libcurl4 tzdata libre2; do
  [[ "$depends" == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

step "running the unpacked program"
first=$("$bin" -version | head -n 1)
[ "$first" = "harborvault version v$version" ] || fail "-version printed \"$first\", the package is $version"
request='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"package-check","version":"1"}}}'
# Standard input ends after the request: the server answers it, then stops.
reply=$(printf '%s\n' "$request" | timeout 30 "$bin" -sandbox "$work/sandbox" 2>"$work/stderr.log") ||
  fail "the unpacked program failed to answer initialize: $(tail -n 3 "$work/stderr.log")"
REPLY_TEXT="$reply" VERSION="$version" python3 - <<'PY' || fail "unexpected initialize reply: $reply"
import json, os
reply = json.loads(os.environ["REPLY_TEXT"].splitlines()[0])
info = reply["result"]["serverInfo"]
# Over standard input and output the server names its version with a leading "v".
assert reply["id"] == 1 and info["name"] == "harborvault" and info["version"] == "v" + os.environ["VERSION"], reply
PY

step "man page"
man_text=$(MANWIDTH=250 LC_ALL=C man -P cat -l "$work/root/usr/share/man/man1/harborvault.1.gz" 2>"$work/man.log" | col -b)
[ -n "$man_text" ] || fail "man -l shows nothing: $(cat "$work/man.log")"
# The page's header names the version it describes: a release must not ship last release's page.
grep -q "harborvault $version" <<<"$man_text" || fail "the man page does not name version $version"
options=$("$bin" -h 2>&1 | sed -n 's/^  -\([a-z-]*\).*/\1/p')
[ -n "$options" ] || fail "harborvault -h listed no options"
for o in $options; do
  grep -Eq -- "(^|[^a-z-])-$o([^a-z-]|\$)" <<<"$man_text" || fail "the man page does not show -$o"
done

step "systemd unit"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Verified as installed: the same unit starting the unpacked program, its man page on the man
  # path. systemd-analyze only warns about unknown keys and bad values, so any output is a failure.
  mkdir -p "$work/unit"
  sed "s#/usr/bin/harborvault#$bin#" "$work/root/usr/lib/systemd/system/harborvault.service" \
    >"$work/unit/harborvault.service"
  if ! out=$(cd "$work" && MANPATH="$work/root/usr/share/man:" systemd-analyze verify "$work/unit/harborvault.service" 2>&1) ||
     [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
else
  step "systemd-analyze is not installed; the unit is not verified"
fi

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian found errors"; }
cat "$work/lintian.log" >&2

step "cmake --install"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/harborvault share/man/man1/harborvault.1.gz lib/systemd/system/harborvault.service; do
  [ -f "$work/prefix/$f" ] || fail "cmake --install did not put $f under the prefix"
done
step "passed"
