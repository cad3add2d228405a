#!/usr/bin/env bash
# Runs a command inside a private desktop: a fresh HOME, its own D-Bus
# session, Xvfb, openbox, a tray host, an unlocked gnome-keyring and the
# accessibility bus. Everything started here is stopped on exit.
#   scripts/test-session.sh COMMAND [ARG...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ -z "${KELM_IN_SESSION:-}" ]; then
  export KELM_TEST_HOME="$(mktemp -d /tmp/kelm-test-home.XXXXXX)"
  export KELM_IN_SESSION=1
  export KELM_REAL_HOME="$HOME"
  trap 'rm -rf "$KELM_TEST_HOME"' EXIT
  HOME="$KELM_TEST_HOME" XDG_RUNTIME_DIR="$KELM_TEST_HOME/run" \
    dbus-run-session -- bash "$0" "$@"
  exit $?
fi

export HOME="$KELM_TEST_HOME"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# X server on a display of its own: Xvfb takes the first free number itself
# and says which once it listens, so sessions started at the same moment
# (other developers', parallel runs) never end up sharing one.
display_file="$XDG_RUNTIME_DIR/xvfb-display"
: > "$display_file"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 1200); do [ -s "$display_file" ] && break; kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.05; done
n="$(head -n 1 "$display_file")"
[ -n "$n" ] || { echo "test-session: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$n"

openbox --config-file "$root/scripts/desktop/openbox-rc.xml" >/dev/null 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype pixel --width 100 --height 24 >/dev/null 2>&1 &
pids+=($!)

# Keychain: unlocked login collection for libsecret.
eval "$(echo -n kelm-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL

# Accessibility bus, switched on.
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled "<true>" >/dev/null 2>&1 && break
  sleep 0.1
done

# Virtual microphones: whatever is written into $KELM_TEST_MIC_FIFO is what the
# default input hears (16 kHz mono s16le); $KELM_TEST_MIC48_FIFO feeds a second
# one at 48 kHz stereo s16le.
if command -v pulseaudio >/dev/null 2>&1; then
  export KELM_TEST_MIC_FIFO="$XDG_RUNTIME_DIR/mic.fifo"
  export KELM_TEST_MIC48_FIFO="$XDG_RUNTIME_DIR/mic48.fifo"
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-native-protocol-unix \
    --load="module-pipe-source source_name=kelm_mic file=$KELM_TEST_MIC_FIFO format=s16le rate=16000 channels=1" \
    --load="module-pipe-source source_name=kelm_mic48 file=$KELM_TEST_MIC48_FIFO format=s16le rate=48000 channels=2" \
    --load="module-null-sink sink_name=dummy" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-source kelm_mic >/dev/null 2>&1 || true
fi

# The desktop's own handlers stay out: what a test opens for the user goes to
# a stand-in xdg-open that only notes it, never to the machine's browser, file
# manager or office program; no browser is named by the environment either.
export PATH="$root/scripts/desktop/stand-ins:$PATH"
export KELM_TEST_OPENED="$XDG_RUNTIME_DIR/opened.log"
unset BROWSER DEFAULT_BROWSER

export QT_QPA_PLATFORM=xcb
export KELM_TEST_DESKTOP=1
"$@"
