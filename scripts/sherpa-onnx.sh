#!/usr/bin/env bash
# Fetches the prebuilt sherpa-onnx speech libraries (libsherpa-onnx-c-api.so,
# libonnxruntime.so) from the npm package sherpa-onnx-linux-x64 into a cache
# folder that CMake reads. Idempotent; needs no stdin. The package archive is
# checked against a pinned SHA-256 before anything is taken from it.
# When the registry can't be reached the build goes on without the libraries
# (Kelm then says speech-to-text is not available) and this says so.
set -euo pipefail

version=1.13.4
archive_sha256=a139f26eb19c30af9ef29a5390bd5f31baed8d93b20ee5eb63c6c4f339bbb059
cache="${KELM_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelm-deps}"
dest="$cache/sherpa-onnx-linux-x64-$version"

if [ -f "$dest/libsherpa-onnx-c-api.so" ] && [ -f "$dest/libonnxruntime.so" ]; then
  exit 0
fi

mkdir -p "$cache"
work="$(mktemp -d "$cache/.sherpa-onnx.XXXXXX")"
trap 'rm -rf "$work"' EXIT

if ! (cd "$work" && npm pack --silent "sherpa-onnx-linux-x64@$version" </dev/null >/dev/null 2>"$work/npm.log"); then
  echo "warning: could not fetch sherpa-onnx-linux-x64@$version from npm; speech-to-text will not be available" >&2
  sed 's/^/  npm: /' "$work/npm.log" >&2 || true
  exit 0
fi
tarball="$work/sherpa-onnx-linux-x64-$version.tgz"
if [ "$(sha256sum "$tarball" | cut -d' ' -f1)" != "$archive_sha256" ]; then
  echo "error: sherpa-onnx-linux-x64-$version.tgz does not have the expected SHA-256; not using it" >&2
  exit 1
fi
mkdir -p "$work/out"
tar -xzf "$tarball" -C "$work" package/libsherpa-onnx-c-api.so package/libonnxruntime.so package/README.md
mv "$work/package/libsherpa-onnx-c-api.so" "$work/package/libonnxruntime.so" "$work/package/README.md" "$work/out/"
rm -rf "$dest"
mv "$work/out" "$dest"
echo "sherpa-onnx $version libraries in $dest"
