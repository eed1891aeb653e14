#!/usr/bin/env bash
# The soak: backups of the fixture's machine vm-101 through "nbd", "nbdssl", "san" and "hotadd",
# one host process per mode and round, all four at once, against the testbed while it injects
# one fault kind per round from its fault control (testbed/faultControl.h), for the given minutes
# (10 unless given); the kind "host-killed" is the soak's own (it kills the hot-add host once its
# disks are attached), and the LUN-path kinds are counted faults of the device table. Every
# backup must either complete with the testbed's checksums or fail with the host's
# "kestorHost: <step> failed" line; a host must leave no more descriptors or threads after Exit
# than before Init, and in a sanitizer build no leak report; whatever a round's hosts left in
# their temporary directories must go through the table's Cleanup, and no disk stay attached to
# the proxy; and no password, session cookie, session key, ticket session id or thumbprint token
# of the run may appear in any log line. It prints one table and fails when a count that must be
# 0 is not; with SOAK_KEEP_LOGS set, the run's logs are copied there.
#
# usage: soak.sh [--short] [--build DIR] [minutes]
#   --short      one round per fault kind (every kind once, one backup per transport each), no
#                time limit: the form the test tree runs
#   --build DIR  a build tree that holds the plug-in, host and testbed (default: a release tree
#                built here, as run.sh builds it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
short=""
build=""
minutes=10
while [[ $# -gt 0 ]]; do
  case "$1" in
    --short) short=yes ;;
    --build) build=$(cd "$2" && pwd); shift ;;
    *[!0-9]* | "") echo "usage: soak.sh [--short] [--build DIR] [minutes]" >&2; exit 2 ;;
    *) minutes=$1 ;;
  esac
  shift
done
if [[ -z "$build" ]]; then
  "$root/scripts/install.sh"
  build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target kestorPlugin kestorHost kestorTestbed
fi
host_program="$build/platform/host/kestorHost"
plugin="$build/apps/kestorPlugin/libkestorPlugin.so"

work=$(mktemp -d /tmp/kestor-soak-XXXXXX)
export STANDIN_STATE_DIR="$work/state"
mkdir -p "$STANDIN_STATE_DIR" "$work/logs"
printf '0\n' >"$STANDIN_STATE_DIR/sleepScale"

# shellcheck source=scripts/testbedStart.sh
. "$root/scripts/testbedStart.sh"
start_testbed soak.sh "$work/logs/testbed.err" "$build/testbed/kestorTestbed" --fault-control

# A command to the testbed, and its answer on the testbed's standard error.
applied=0
fault() {
  printf '%s\n' "$*" >&"${TESTBED[1]}"
  applied=$((applied + 1))
  for _ in $(seq 1 300); do
    if [[ $(grep -c '^fault ' "$work/logs/testbed.err" || true) -ge $applied ]]; then
      if ! grep '^fault ' "$work/logs/testbed.err" | tail -1 | grep -q ': applied$'; then
        echo "soak.sh: the testbed refused \"${1}\":" >&2
        grep '^fault ' "$work/logs/testbed.err" | tail -1 >&2
        exit 1
      fi
      return
    fi
    sleep 0.1
  done
  echo "soak.sh: the testbed did not answer \"${1}\"" >&2
  exit 1
}

# This run's login: a password no other text of the run holds.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
fault user soak "$password"

# The fault kinds, each the command that injects it.
declare -A kinds=(
  [mgmt-drop]="mgmt-drop 1"
  [mgmt-slow]="mgmt-slow 1500 3"
  [mgmt-fault]="mgmt-fault * SystemError"
  [reconfig-fail]="reconfig-fail"
  [reconfig-slow]="reconfig-slow 4"
  [lease-lost]="lease-lost"
  [lease-time]="lease-time 1"
  [nfc-drop]="nfc drop"
  [nfc-short]="nfc short"
  [nfc-slow]="nfc slow"
  [daemon-drop]="daemon drop greeting"
  [daemon-malformed]="daemon malformed greeting"
  [ticket-refuse]="ticket-refuse 1"
  [host-restart]="host-restart"
  [host-killed]=""
  [lun-busy]=""
  [lun-ioerror]=""
)
kind_order=(mgmt-drop mgmt-slow mgmt-fault reconfig-fail reconfig-slow lease-lost lease-time
            nfc-drop nfc-short nfc-slow daemon-drop daemon-malformed ticket-refuse host-restart
            host-killed lun-busy lun-ioerror)
declare -A injected=()
modes=(nbd nbdssl san hotadd)

backups=0
killed=0
completed=0
failures=0
unclear=0
mismatches=0
leaks=0
leftovers=0
problems=()

# One backup through the mode: its log, backup and temporary directory named for the run. Run in
# the background, the host is the background job itself, so that a round can kill it.
back_up() {
  local mode=$1 name=$2
  mkdir -p "$work/backup/$name" "$work/tmp/$name"
  exec "$host_program" "$plugin" \
    --server 127.0.0.1 --port "$port" --thumbprint "$thumbprint" \
    --user soak --password "$password" \
    --vm moref=vm-101 --snapshot snapshot-1 --modes nbd:nbdssl:san:hotadd \
    "${disks[@]}" \
    --backup "$mode" --host-thumbprint "$host_thumbprint" "${expects[@]}" \
    --backup-dir "$work/backup/$name" --tmp-dir "$work/tmp/$name" \
    >"$work/logs/$name.out" 2>"$work/logs/$name.err"
}

# The verdict on one backup that ended with the status.
judge() {
  local name=$1 status=$2 out="$work/logs/$1.out" err="$work/logs/$1.err"
  backups=$((backups + 1))
  local different
  different=$(grep -c 'DIFFERENT$' "$out" || true)
  mismatches=$((mismatches + different))
  if [[ $status -eq 137 ]]; then
    killed=$((killed + 1))
    return
  elif grep -q 'LeakSanitizer' "$err"; then
    leaks=$((leaks + 1))
    problems+=("$name: a leak report of the sanitizer")
    return
  elif grep -qE 'AddressSanitizer|runtime error:' "$err"; then
    unclear=$((unclear + 1))
    problems+=("$name: a sanitizer report")
  elif [[ $status -eq 0 ]]; then
    # A "hotadd" backup copies every disk twice: strict state checks, then metadata over HTTP.
    local equal expected=$((${#disks[@]} / 2))
    [[ $name == *-hotadd ]] && expected=$((expected * 2))
    equal=$(grep -c ': equal$' "$out" || true)
    if [[ $equal -ne $expected ]]; then
      unclear=$((unclear + 1))
      problems+=("$name: succeeded with $equal of $expected disk copies checked")
    else
      completed=$((completed + 1))
    fi
  elif [[ $status -eq 1 ]] && grep -qE '^kestorHost: .+ failed' "$err"; then
    failures=$((failures + 1))
  else
    unclear=$((unclear + 1))
    problems+=("$name: ended with status $status and no failed step")
  fi
  local before after counts='s/.*descriptors ([0-9]+) threads ([0-9]+)/\1 \2/'
  before=$(grep '^resources before:' "$out" | sed -E "$counts")
  after=$(grep '^resources after:' "$out" | sed -E "$counts")
  if [[ -z "$before" || -z "$after" ]]; then
    leaks=$((leaks + 1))
    problems+=("$name: no resource count")
  elif [[ ${after% *} -gt ${before% *} || ${after#* } -gt ${before#* } ]]; then
    leaks=$((leaks + 1))
    problems+=("$name: descriptors and threads $before before, $after after")
  fi
}

# Counted faults of every path to the testbed's LUNs (platform/win32/win32Scsi.h), set between
# rounds, when no process rewrites the device table; "" takes what is left of them away.
lun_faults() {
  local table="$STANDIN_STATE_DIR/devices"
  sed -E -i "\#file=$STANDIN_STATE_DIR/san/lun-# { s/ (busy|ioerror)=[0-9]+//g; s/\$/${1:+ $1}/ }" \
    "$table"
}

# What the round's hosts left in their temporary directories goes through Cleanup.
clean_up() {
  local name=$1 dir="$work/tmp/$1"
  [[ -z "$(ls -A "$dir")" ]] && return
  "$host_program" "$plugin" \
    --server 127.0.0.1 --port "$port" --thumbprint "$thumbprint" \
    --user soak --password "$password" --vm moref=vm-101 --tmp-dir "$dir" --cleanup yes \
    >"$work/logs/$name-cleanup.out" 2>"$work/logs/$name-cleanup.err" || true
  if [[ -n "$(ls -A "$dir")" ]] ||
     ! grep -q '^Cleanup: [0-9]* cleaned up, 0 remaining$' "$work/logs/$name-cleanup.out"; then
    leftovers=$((leftovers + 1))
    problems+=("$name: Cleanup left $(ls -A "$dir" | tr '\n' ' ')")
  fi
}

lun_paths=$(grep -cF "file=$STANDIN_STATE_DIR/san/lun-" "$STANDIN_STATE_DIR/devices")
lun_taken=0
round=0
deadline=$(($(date +%s) + minutes * 60))
while true; do
  if [[ -n "$short" ]]; then
    [[ $round -ge ${#kind_order[@]} ]] && break
  elif [[ $(date +%s) -ge $deadline ]]; then
    break
  fi
  kind=${kind_order[$((round % ${#kind_order[@]}))]}
  round=$((round + 1))
  read -ra command <<<"${kinds[$kind]}"
  [[ ${#command[@]} -gt 0 ]] && fault "${command[@]}"
  injected[$kind]=$((${injected[$kind]:-0} + 1))
  # The hosts that consume a LUN path's fault rewrite the device table, as the proxy's
  # reconfigurations do: the hot-add host sits out those rounds.
  round_modes=("${modes[@]}")
  case "$kind" in
    lun-busy) lun_faults busy=2; lun_set=$((2 * lun_paths)); round_modes=(nbd nbdssl san) ;;
    lun-ioerror) lun_faults ioerror=1; lun_set=$lun_paths; round_modes=(nbd nbdssl san) ;;
  esac
  pids=()
  for mode in "${round_modes[@]}"; do
    back_up "$mode" "r$round-$mode" &
    pids+=($!)
  done
  # The hot-add host dies once its disks are attached to the proxy, in the middle of its copy.
  if [[ "$kind" == host-killed ]]; then
    for _ in $(seq 1 600); do
      grep -q '^GetToken .*: mode hotadd' "$work/logs/r$round-hotadd.out" 2>/dev/null && break
      sleep 0.05
    done
    kill -KILL "${pids[3]}" 2>/dev/null || true
  fi
  for i in "${!round_modes[@]}"; do
    status=0
    # Without the shell's line for the host the round killed.
    { wait "${pids[$i]}"; } 2>/dev/null || status=$?
    judge "r$round-${round_modes[$i]}" "$status"
  done
  [[ "$kind" == lease-time ]] && fault lease-time 120
  if [[ "$kind" == lun-* ]]; then
    left=$(grep -F "file=$STANDIN_STATE_DIR/san/lun-" "$STANDIN_STATE_DIR/devices" |
           grep -oE '(busy|ioerror)=[0-9]+' | awk -F= '{ left += $2 } END { print left + 0 }')
    lun_taken=$((lun_taken + lun_set - left))
    lun_faults ""
  fi
  for mode in "${round_modes[@]}"; do
    clean_up "r$round-$mode"
  done
  # No disk of the round stays attached to the proxy (its guest's device table).
  if grep -qF "$STANDIN_STATE_DIR/proxy/disk" "$STANDIN_STATE_DIR/devices" 2>/dev/null; then
    leftovers=$((leftovers + 1))
    problems+=("round $round: a disk stays attached to the proxy")
    grep -F "$STANDIN_STATE_DIR/proxy/disk" "$STANDIN_STATE_DIR/devices" >&2
  fi
  rm -rf "$work/backup"
  # The server forgets its oldest sessions in a long run: their secrets are gathered each round.
  fault secrets "$work/secrets-round"
  cat "$work/secrets-round" >>"$work/secrets"
done

# The run's secrets, and every log line that holds one.
printf '%s\n' "$password" >>"$work/secrets"
sort -u -o "$work/secrets" "$work/secrets"
secrets=$(cat "$work/logs"/* | grep -cFf "$work/secrets" || true)
if [[ $secrets -ne 0 ]]; then
  problems+=("secrets in: $(grep -lFf "$work/secrets" "$work/logs"/* | xargs -n1 basename |
                            tr '\n' ' ')")
fi

printf '%-34s %s\n' "rounds" "$round"
printf '%-34s %s\n' "backups run" "$backups"
printf '%-34s %s\n' "backups completed, checksums equal" "$completed"
printf '%-34s %s\n' "backups killed mid-copy" "$killed"
for kind in "${kind_order[@]}"; do
  printf '%-34s %s\n' "faults injected: $kind" "${injected[$kind]:-0}"
done
printf '%-34s %s\n' "LUN path faults taken" "$lun_taken"
printf '%-34s %s\n' "failures reported (step named)" "$failures"
printf '%-34s %s\n' "unclear ends (must be 0)" "$unclear"
printf '%-34s %s\n' "data mismatches (must be 0)" "$mismatches"
printf '%-34s %s\n' "leaks (must be 0)" "$leaks"
printf '%-34s %s\n' "leftovers after Cleanup (must be 0)" "$leftovers"
printf '%-34s %s\n' "secrets looked for in the logs" "$(wc -l <"$work/secrets")"
printf '%-34s %s\n' "secrets found in logs (must be 0)" "$secrets"
for problem in "${problems[@]}"; do
  echo "  $problem"
done
if [[ -n "${SOAK_KEEP_LOGS:-}" ]]; then
  cp -r "$work/logs" "$SOAK_KEEP_LOGS"
fi
[[ $unclear -eq 0 && $mismatches -eq 0 && $leaks -eq 0 && $leftovers -eq 0 && $secrets -eq 0 ]]
