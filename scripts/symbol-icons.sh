#!/usr/bin/env bash
# Rewrites src/Resources/icons/symbols/ from the Lucide icon set (ISC
# licence, data/symbol-icons/LICENSE-lucide): each line of
# data/symbol-icons/map.txt names a symbol the views use and the Lucide icon
# drawn for it. Run by hand after changing the map; the SVGs are committed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
version="${LUCIDE_VERSION:-0.460.0}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "lucide-static@$version" >/dev/null && tar xzf lucide-static-*.tgz)
out="$root/src/Resources/icons/symbols"
rm -rf "$out"
mkdir -p "$out"
while read -r symbol lucide; do
  [ -n "$symbol" ] || continue
  # Black strokes, like Kelm's other icons: controls recolour them.
  sed -e '/^<!--/d' -e 's/currentColor/#000/g' -e '/class="lucide/d' \
    "$work/package/icons/$lucide.svg" > "$out/$symbol.svg"
done < "$root/data/symbol-icons/map.txt"
echo "$(ls "$out" | wc -l) symbols in $out"
