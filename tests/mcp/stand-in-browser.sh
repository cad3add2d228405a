#!/bin/sh
# A stand-in for the desktop's web browser in the sign-in tests: no person,
# no page. It follows the sign-in's redirects (keeping cookies) and, once
# they reach a kelm:// address, hands that to Kelm the way the desktop does
# for Kelm's x-scheme-handler/kelm entry ("kelm %u"): "$KELM_BIN <address>".
set -eu
url="$1"
jar="$(mktemp)"
i=0
while [ "$i" -lt 20 ]; do
  case "$url" in
    kelm://*)
      rm -f "$jar"
      exec "$KELM_BIN" "$url"
      ;;
  esac
  location="$(curl -s -o /dev/null -D - -b "$jar" -c "$jar" "$url" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p' | head -n 1)"
  if [ -z "$location" ]; then
    echo "stand-in browser: the page did not redirect" >&2
    rm -f "$jar"
    exit 1
  fi
  case "$location" in
    /*) url="$(printf '%s' "$url" | sed -E 's#^(https?://[^/]+).*#\1#')$location" ;;
    *) url="$location" ;;
  esac
  i=$((i + 1))
done
rm -f "$jar"
exit 1
