#!/usr/bin/env bash
# The real window under a virtual display: varnel must open one top-level
# window titled "Varnel", 1100x760, and keep no request waiting. Bounded:
# gives up after 30 seconds. On any free port (VARNEL_PORT=0), so that a
# Varnel already running keeps its own. Usage: tests/window/smoke.sh BIN_DIR
set -euo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

HOME="$home" VARNEL_PORT=0 xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
  "$0/varnel" >"$HOME/out.txt" 2>&1 &
  app=$!
  for _ in $(seq 60); do
    if xwininfo -root -tree 2>/dev/null | grep -q "\"Varnel\": (\"varnel\" \"Varnel\")  1100x760"; then
      kill "$app"; wait "$app" 2>/dev/null || true
      echo "window: Varnel 1100x760"
      exit 0
    fi
    kill -0 "$app" 2>/dev/null || break
    sleep 0.5
  done
  kill "$app" 2>/dev/null || true
  echo "varnel did not open its 1100x760 window:" >&2
  cat "$HOME/out.txt" >&2
  xwininfo -root -tree >&2 || true
  exit 1
' "$bin"
