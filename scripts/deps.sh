#!/usr/bin/env bash
# Installs the Debian 12 packages Kelm needs to build, run and test.
# Idempotent and quiet: apt is only called when something is missing.
#   scripts/deps.sh          what Kelm needs, and what its tests need
#   scripts/deps.sh --kelm   only what building and running Kelm needs
set -euo pipefail

with_tests=1
case "${1:-}" in
  --kelm) with_tests="" ;;
  "") ;;
  *) echo "usage: scripts/deps.sh [--kelm]" >&2; exit 2 ;;
esac

# Building Kelm (the executable, its modules, the speech helper) and what it
# runs or reads at run time.
KELM_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  # Qt 6 and QCoro
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-tools-dev qt6-multimedia-dev
  qt6-svg-dev qcoro-qt6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtquick-templates
  # store, keychain, markdown, OCR, accessibility, X11
  libsqlite3-dev libsecret-1-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libtesseract-dev tesseract-ocr-eng libatspi2.0-dev
  # document tools: PDF through Qt WebEngine, DOCX zipped with libzip
  qt6-webengine-dev libzip-dev
  # the HTTP tool decodes gzip and deflate bodies itself (to cap what they inflate to)
  zlib1g-dev
  libxcb1-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-res0-dev libxcb-keysyms1-dev
  libx11-dev libx11-xcb-dev
  # the speech program the "say" tool runs
  espeak-ng
  # speech: model archives; the sherpa-onnx libraries come from npm (below)
  libarchive-dev
  # calendar and reminders (Evolution Data Server, iCalendar files), file search
  libecal2.0-dev libical-dev evolution-data-server plocate
  # the accessibility bus (browsers and windows are read through it) and
  # OpenGL drivers for Qt Quick
  at-spi2-core libgl1-mesa-dri
)

# Only for the tests and benchmarks: the test desktop and the real programs
# the tests drive.
KELM_TEST_PACKAGES=(
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the launcher bench/peers compares the first command bar with
  rofi
  # a real desktop for the tests
  xvfb xauth openbox trayer xdotool xclip dbus-x11 gnome-keyring
  libsecret-tools imagemagick trash-cli
  # gnome-keyring's unlock prompt (gcr-prompter), shown on the test display
  # by the keychain test of a prompt left open
  gcr
  # the OAuth sign-in tests: a browser stand-in (curl) and a check of Kelm's
  # desktop entry
  curl desktop-file-utils
  # the document tools' output checked as users open it: poppler's pdfinfo
  # and pdftotext, LibreOffice Writer without its GUI
  poppler-utils libreoffice-writer-nogui
  # ordinary X11 applications as capture sources, and a look at the
  # accessibility bus from outside (python3-pyatspi)
  xterm tk x11-utils python3-pyatspi
  # a clipboard manager that reads every new clipboard owner, as on users'
  # desktops: a paste must be judged by the target's own read, not by its
  copyq
  # a virtual microphone and spoken test sentences; the test speech engine
  pulseaudio pulseaudio-utils sox
  pocketsphinx libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  # tests only: programs people run, as capture and paste sources in the
  # desktop tests (GTK terminals and editor, urxvt, konsole, a browser,
  # zenity's read-only text view)
  xfce4-terminal lxterminal rxvt-unicode konsole mousepad firefox-esr zenity
  # more of them: a Scintilla editor, a KTextEditor editor, Chromium, terminals
  # with tabs (VTE and Qt), so paste and capture are tried where users use them
  geany kwrite chromium terminator qterminal
  # kate: two windows of one editor process, told apart by the window the
  # user was in
  kate
  # a desktop's own handlers, as on every developer's machine: the suite must
  # never start them (xdg-open, a file manager), and a platform theme that hands
  # Qt a dark palette as desktops do
  xdg-utils pcmanfm qt6ct
)

wanted=("${KELM_PACKAGES[@]}")
if [ -n "$with_tests" ]; then wanted+=("${KELM_TEST_PACKAGES[@]}"); fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing ${#missing[@]} missing packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js for npm, which fetches the sherpa-onnx speech libraries, and for the
# reference MCP server the tests connect to (machines that come with a newer
# Node.js keep theirs); then the libraries and, for the tests, the server.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends nodejs npm >/dev/null || true
fi
if [ -n "$with_tests" ]; then bash "$(dirname "$0")/mcp-peer.sh"; fi
bash "$(dirname "$0")/sherpa-onnx.sh"
