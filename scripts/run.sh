#!/usr/bin/env bash
# The main job: builds the plug-in, the host stand-in and the simulated management server, starts
# the server as a child and lets the host run one backup session through the plug-in's transport
# table: Init, Connect to the fixture's machine with the server's thumbprint, the usable modes, a
# token for each disk, Unmount, Disconnect, Exit. Extra arguments go to the host program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestorPlugin kestorHost kestorTestbed

# The stand-ins' state of this run only.
work=$(mktemp -d /tmp/kestor-run-XXXXXX)
export STANDIN_STATE_DIR="$work/state"
mkdir -p "$STANDIN_STATE_DIR"

# The server runs until its standard input closes; this script holds that pipe.
coproc TESTBED { exec "$build/testbed/kestorTestbed" 2>"$work/testbed.err"; }
testbed_pid=$TESTBED_PID
stop_testbed() {
  kill "$testbed_pid" 2>/dev/null || true
  wait "$testbed_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap stop_testbed EXIT

port=""
thumbprint=""
while [[ -z "$port" || -z "$thumbprint" ]]; do
  if ! IFS= read -r -t 30 line <&"${TESTBED[0]}"; then
    echo "run.sh: the simulated management server did not start:" >&2
    cat "$work/testbed.err" >&2
    exit 1
  fi
  case "$line" in
    port=*) port=${line#port=} ;;
    thumbprint=*) thumbprint=${line#thumbprint=} ;;
  esac
done
echo "simulated management server on 127.0.0.1:$port, thumbprint $thumbprint"

# The fixture's machine vm-101 with its snapshot and disk; user alice is a fixture user.
"$build/platform/host/kestorHost" "$build/apps/kestorPlugin/libkestorPlugin.so" \
  --server 127.0.0.1 --port "$port" --thumbprint "$thumbprint" \
  --user alice --password secret \
  --vm moref=vm-101 --snapshot snapshot-1 --modes nbd:nbdssl:san \
  --disk "[ds1] alpha/alpha.sprx" "$@"
