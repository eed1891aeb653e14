#!/usr/bin/env bash
# The main job: builds the plug-in, the host stand-in and the testbed (the simulated management
# server and hypervisor host), starts the testbed as a child and lets the host run a backup
# through the plug-in's transport table: Init, Connect to the fixture's machine with the server's
# thumbprint, the usable modes, a token for each disk, Unmount, Disconnect; then for "nbd" and
# "nbdssl" each a connection of that mode whose tokens the host opens through its own disk
# library (network extent, NBD client), and for "san" one whose tokens it opens through the
# plug-in's "san" disk plug-in (the testbed's LUN images in the device table of the state
# directory), and for "hotadd" two whose tokens, stub descriptors of the disks that the testbed's
# proxy machine vm-300 (this host, by the BIOS UUID the testbed writes into the state directory)
# got attached, it opens through its own disk library, copying every disk and comparing its
# SHA-256 with the testbed's checksum of the source: the first with the strict check of the
# attached disks' states (SetOption kind 5), the second also without NFC sessions (kind 4: the
# descriptors' metadata through the server's "/folder/"); Exit. The host allows "san" inside a
# virtual machine (SetOption kind 3), since it runs in the proxy. That host runs with the feature
# switch "NBD_AIO" off; a second host process (switches load once per process) backs every disk up through "nbdssl"
# with it on. Extra arguments go to the host program. Then each copy of the first host becomes a
# "monolithicFlat" disk, and the first one also the backing file of a SCSI drive that a
# "fullDevice" disk names; the host opens each through its own disk library and checks its
# SHA-256 against the testbed's again. Each local disk is cloned in full into another
# "monolithicFlat" disk and into a "streamOptimized" one, each checked the same way, and all are
# deleted through the disk library; a file of theirs left behind fails the job. At the end the
# testbed reports the source descriptors unchanged (a read-only backup writes nothing back) and
# no disk left on the proxy, or the job fails.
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
# No fixed wait of the transports is slept (the hot-add waits for the proxy's devices): the
# testbed answers at once.
printf '0\n' >"$STANDIN_STATE_DIR/sleepScale"

# shellcheck source=scripts/testbedStart.sh
. "$root/scripts/testbedStart.sh"
start_testbed run.sh "$work/testbed.err" "$build/testbed/kestorTestbed"
echo "simulated management server on 127.0.0.1:$port, thumbprint $thumbprint"
echo "simulated hypervisor host on 127.0.0.1:$host_port, thumbprint $host_thumbprint"
mkdir -p "$work/backup" "$work/backup-aio"

# The feature switch file under the configuration directory the system reads ("ORBALT_CFG_DIR",
# in Windows form: drive C: is this machine's root).
mkdir -p "$STANDIN_STATE_DIR/cfg/calyraFeatures"
export ORBALT_CFG_DIR="C:${STANDIN_STATE_DIR//\//\\}\\cfg"
set_nbd_aio() {
  printf 'NBD_AIO = "%s"\n' "$1" >"$STANDIN_STATE_DIR/cfg/calyraFeatures/calyraFeatures.cfg"
}

# The fixture's machine vm-101 with its snapshot and disks; user alice is a fixture user. The
# host checks the hypervisor host's daemon against its thumbprint and each copy against the
# testbed's checksum.
back_up() {
  local modes=$1 dir=$2
  shift 2
  "$build/platform/host/kestorHost" "$build/apps/kestorPlugin/libkestorPlugin.so" \
    --server 127.0.0.1 --port "$port" --thumbprint "$thumbprint" \
    --user alice --password secret \
    --vm moref=vm-101 --snapshot snapshot-1 --modes nbd:nbdssl:san:hotadd \
    "${disks[@]}" \
    --backup "$modes" --host-thumbprint "$host_thumbprint" "${expects[@]}" \
    --backup-dir "$dir" "$@"
}
set_nbd_aio disabled
back_up nbd:nbdssl:san:hotadd "$work/backup" "$@"
echo "second host process, asynchronous NBD"
set_nbd_aio enabled
back_up nbdssl "$work/backup-aio" "$@"

# The descriptor of a one-extent disk: a file beside it, or a device path.
write_descriptor() {
  local descriptor=$1 type=$2 sectors=$3 extent=$4
  cat >"$descriptor" <<EOF
# Disk DescriptorFile
version=1
encoding="UTF-8"
CID=fffffffe
parentCID=ffffffff
createType="$type"

# Extent description
RW $sectors FLAT "$extent" 0

# The Disk Data Base
#DDB

ddb.adapterType = "lsilogic"
EOF
}

# Each copy as a disk of its own, opened by the host's own disk library; the first copy also
# backs SCSI drive 1, opened as a "fullDevice" disk and deleted (the drive's file stays). Each
# copy is then cloned in full, as a flat and as a stream-optimised disk, each clone read back and
# checked too, and every disk deleted
# through the library: a file of theirs left in the directory fails the job. The host machine's
# system volume lives on another drive.
printf '%s\n' '\\?\Volume{00000000-0000-0000-0000-000000000001}\ 0:0:1048576' \
  >"$STANDIN_STATE_DIR/diskvolumes"
host_disk() {
  echo "${1#--} $2"
  "$build/platform/host/kestorHost" "$@" | tail -1
}
open_disk() {
  host_disk --open-disk "$1" --expect "$2"
}
drive_mapped=""
for expect in "${expects[@]}"; do
  [[ "$expect" == --expect ]] && continue
  disk=${expect%|*}
  sha=${expect##*|}
  for mode in nbd nbdssl; do
    copy="$work/backup/$mode-$(printf '%s' "$disk" | sed -E 's/[^A-Za-z0-9.-]+/_/g').raw"
    local_disk="${copy%.raw}-local.sprx"
    clone="${copy%.raw}-clone.sprx"
    stream="${copy%.raw}-stream.sprx"
    sectors=$(($(stat -c %s "$copy") / 512))
    write_descriptor "$local_disk" monolithicFlat "$sectors" "$(basename "$copy")"
    open_disk "$local_disk" "$sha"
    if [[ -z "$drive_mapped" ]]; then
      printf '0 SCSI SCSI\\DISK&VEN_TESTBED&PROD_LUN\\1&2&0&000000 drive=1 file=%s\n' "$copy" \
        >"$STANDIN_STATE_DIR/devices"
      write_descriptor "$work/backup/drive1.sprx" fullDevice "$sectors" '\\.\PhysicalDrive1'
      open_disk "$work/backup/drive1.sprx" "$sha"
      host_disk --delete-disk "$work/backup/drive1.sprx"
      drive_mapped=yes
    fi
    others=$(ls -A "$work/backup" |
             grep -vxF -e "$(basename "$copy")" -e "$(basename "$local_disk")" || true)
    host_disk --clone "$local_disk" "$clone" --create-type monolithicFlat
    open_disk "$clone" "$sha"
    host_disk --delete-disk "$clone"
    host_disk --clone "$local_disk" "$stream" --create-type streamOptimized
    open_disk "$stream" "$sha"
    host_disk --delete-disk "$stream"
    host_disk --delete-disk "$local_disk"
    if [[ "$(ls -A "$work/backup")" != "$others" ]]; then
      echo "run.sh: deleting $local_disk and its clone left the directory otherwise" \
        "(> left behind, < removed):" >&2
      diff <(printf '%s\n' "$others") <(ls -A "$work/backup") >&2 || true
      exit 1
    fi
  done
done
echo "every copy and clone checked and deleted"

# The testbed's images of other formats: each opened by the host's disk library, checked, copied
# in full into a local "monolithicFlat" disk that is checked again, and that disk deleted.
for image in "${images[@]}"; do
  path=${image%|sha256=*}
  sha=${image##*|sha256=}
  open_disk "$path" "$sha"
  local_disk="$work/backup/$(basename "$path").sprx"
  host_disk --clone "$path" "$local_disk" --create-type monolithicFlat
  open_disk "$local_disk" "$sha"
  host_disk --delete-disk "$local_disk"
done
if [[ ${#images[@]} -eq 0 ]]; then
  echo "run.sh: the testbed named no disk image" >&2
  exit 1
fi
echo "every disk image checked"

# The testbed's report at the end: a read-only backup wrote no descriptor back (in the datastore
# or under the server's "/folder/"), and every disk the hot-add attached has left the proxy.
echo report >&"${TESTBED[1]}"
reported=0
failed=""
while true; do
  if ! IFS= read -r -t 30 line <&"${TESTBED[0]}"; then
    echo "run.sh: the testbed did not report" >&2
    exit 1
  fi
  case "$line" in
    descriptor=*\|unchanged) reported=$((reported + 1)) ;;
    descriptor=*)
      echo "run.sh: a source descriptor changed: ${line#descriptor=}" >&2
      reported=$((reported + 1))
      failed=yes
      ;;
    proxy-disks-left=0) ;;
    proxy-disks-left=*)
      echo "run.sh: disks left on the proxy: ${line#proxy-disks-left=}" >&2
      failed=yes
      ;;
    reported) break ;;
  esac
done
if [[ "$reported" -ne $((${#disks[@]} / 2)) ]]; then
  echo "run.sh: the testbed reported $reported of $((${#disks[@]} / 2)) descriptors" >&2
  exit 1
fi
[[ -z "$failed" ]] || exit 1
echo "the testbed reports every source descriptor unchanged and no disk left on the proxy"
