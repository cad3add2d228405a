#!/usr/bin/env bash
# Installs the MCP peers the tests talk to (the pinned
# @modelcontextprotocol/server-everything of tests/mcp/peer, and the
# @modelcontextprotocol/sdk that tests/mcp/peer/oauth-server.mjs is built
# from) into a cache folder, from the npm registry. Idempotent and without prompts: nothing is
# fetched while the installed copy matches the lock file. Prints where it is.
# When npm or the registry can't be reached it says so and exits 0: the
# tests that need the server then skip (or fail when CI is set).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${KELM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kelm}/mcp-peer"
source_dir="$root/tests/mcp/peer"
stamp="$cache/.installed-lock"
entry="$cache/node_modules/@modelcontextprotocol/server-everything/package.json"
sdk="$cache/node_modules/@modelcontextprotocol/sdk/package.json"

if [ -f "$stamp" ] && [ -f "$entry" ] && [ -f "$sdk" ] && cmp -s "$stamp" "$source_dir/package-lock.json"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  echo "mcp-peer: node and npm are missing; the tests against the reference MCP server will not run" >&2
  exit 0
fi
mkdir -p "$cache"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$cache/"
# No install scripts: the packages are only run as the test peer.
if (cd "$cache" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error </dev/null >/dev/null); then
  cp "$source_dir/package-lock.json" "$stamp"
  echo "mcp-peer: installed in $cache"
else
  echo "mcp-peer: npm could not install the reference MCP server; its tests will not run" >&2
fi
