#!/usr/bin/env bash
# Checks the Debian package: the files it holds, what it depends on, and that
# the programs inside, run from where the package puts them, find the page,
# the example settings and the window module.
# Usage: tests/package/check.sh PACKAGE.deb BUILD_BIN_DIR
set -euo pipefail
deb=$1
bin=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
expected=(./usr/bin/varnel ./usr/bin/varnel-serve ./usr/lib/varnel/libvarnel_window.so
  ./usr/share/varnel/config.example.toml ./usr/share/varnel/web/index.html ./usr/share/varnel/web/styles.css
  ./usr/share/varnel/web/app.js ./usr/share/applications/varnel.desktop
  ./usr/share/icons/hicolor/scalable/apps/varnel.svg)
[ -x "$bin/varnel-mcp" ] && expected+=(./usr/bin/varnel-mcp)
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$files" || fail "missing $f"
done

# The headless service installs without WebKitGTK: the window's libraries
# are a recommendation only.
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
for p in libc6 libcurl4 libstdc++6 ca-certificates; do
  grep -q "\b$p\b" <<<"$depends" || fail "Depends lacks $p: $depends"
done
grep -qi "webkit\|gtk" <<<"$depends" && fail "Depends names the window's libraries: $depends"
grep -q "libwebkit2gtk-4.1-0" <<<"$recommends" || fail "Recommends lacks WebKitGTK: $recommends"
[ "$(dpkg-deb -f "$deb" Package)" = varnel ] && [ "$(dpkg-deb -f "$deb" Version)" = 0.1.0 ] || fail "not varnel 0.1.0"

dpkg-deb -x "$deb" "$work/root"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/root/usr/share/applications/varnel.desktop"
fi
grep -qx "Name=Varnel" "$work/root/usr/share/applications/varnel.desktop" || fail "launcher is not named Varnel"

# The service from the unpacked package serves the packaged page and copies
# the packaged example on first start.
mkdir "$work/home"
exec 3< <(HOME="$work/home" exec "$work/root/usr/bin/varnel-serve" 0 2>&1)
pid=$!
IFS= read -r -t 30 line <&3 || fail "varnel-serve did not start"
[[ $line =~ ^Varnel\ is\ at\ (http://127\.0\.0\.1:[0-9]+)$ ]] || fail "varnel-serve said: $line"
url=${BASH_REMATCH[1]}
# Each answer is read whole into a file before it is looked at: a reader that
# stops at the first match (grep -q) while curl still writes made curl fail
# with a broken pipe under pipefail, now and then, however well it was served.
fetch() {  # fetch PATH PATTERN WHAT
  local status
  status=$(curl -sS -o "$work/answer" -w '%{http_code}' "$url$1") || fail "$3: curl failed (status $status)"
  [ "$status" = 200 ] && grep -q "$2" "$work/answer" ||
    fail "$3: status $status, body: $(head -c 2000 "$work/answer")"
}
fetch / "<title>Varnel</title>" "the page is not served"
fetch /api/state '"name": "Varnel"' "the state is not served"
cmp -s "$work/home/.varnel/config.toml" "$work/root/usr/share/varnel/config.example.toml" ||
  fail "the first configuration is not the packaged example"

# The window opens from the packaged module in lib/varnel.
"$here/../window/smoke.sh" "$work/root/usr/bin"
echo "package: $(grep -c . <<<"$files") entries; Depends: $depends; Recommends: $recommends"
