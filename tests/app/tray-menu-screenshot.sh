#!/usr/bin/env bash
# Writes a picture of Kelm's tray menu: starts Kelm in the private test
# desktop (Xvfb, openbox, trayer), opens the menu from the tray icon and
# grabs the top right of the screen. The picture goes where the tests' do:
# $KELM_SCREENSHOT_DIR, else BUILD_DIR/screenshots (scripts/screenshots
# renews docs/screenshots with it).
#   tests/app/tray-menu-screenshot.sh [BUILD_DIR] [OUT.png]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${KELM_BUILD_DIR:-$root/build}}"
out="${2:-${KELM_SCREENSHOT_DIR:-$build/screenshots}/tray-menu.png}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac

if [ -z "${KELM_IN_SESSION:-}" ]; then
  exec bash "$root/scripts/test-session.sh" bash "$0" "$build" "$out"
fi

data="$(mktemp -d)"
trap 'kill "$kelm" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$data"' EXIT
XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$data/config" "$build/src/kelm" 2>/dev/null &
kelm=$!

# The tray icon: Kelm's 22x22 window inside the tray host.
icon=""
for _ in $(seq 1 100); do
  icon="$(xdotool search --onlyvisible --pid "$kelm" 2>/dev/null | head -n 1 || true)"
  [ -n "$icon" ] && break
  sleep 0.05
done
[ -n "$icon" ] || { echo "no tray icon" >&2; exit 1; }
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 0.7
# Point at the first item, as a user about to choose would.
xdotool mousemove $((X - 120)) $((Y + HEIGHT + 14))
sleep 0.3
mkdir -p "$(dirname "$out")"
import -window root -crop 400x230+1520+0 +repage "$data/shot.png"
# Xvfb's desktop is plain black: put a quiet background behind the menu (the
# black area around it, filled from a corner, becomes see-through first).
convert "$data/shot.png" -alpha set -fill none -fuzz 0 -draw "color 0,229 floodfill" "$data/cut.png"
convert -size 400x230 gradient:'#6b7b92-#3a4556' "$data/cut.png" -composite "$out"
echo "wrote $out"
