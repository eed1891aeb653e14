#!/usr/bin/env bash
# The main job: builds the plug-in and the host stand-in, then lets the host load the plug-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestorPlugin kestorHost
exec "$build/platform/host/kestorHost" "$build/apps/kestorPlugin/libkestorPlugin.so" "$@"
