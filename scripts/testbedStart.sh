# Sourced by the jobs that run the system against the testbed program. start_testbed JOB ERRORS
# PROGRAM [ARGUMENTS...] starts the testbed as the coprocess TESTBED (its standard error into the
# file ERRORS; it runs until its standard input, which this shell holds, closes), stops it and
# removes the job's directory $work when the job exits, and reads what it says before "ready"
# (its ports, thumbprints, disks "disk=<datastore path>|sha256=<hex>" and images
# "image=<path>|sha256=<hex>") into port, thumbprint, host_port, host_thumbprint, disks (--disk
# arguments), expects (--expect arguments) and images; it ends the job when the testbed does not
# start or names no server, host or disk.
stop_testbed() {
  kill "$testbed_pid" 2>/dev/null || true
  wait "$testbed_pid" 2>/dev/null || true
  rm -rf "$work"
}

start_testbed() {
  local job=$1 errors=$2 line entry path
  shift 2
  coproc TESTBED { exec "$@" 2>"$errors"; }
  testbed_pid=$TESTBED_PID
  trap stop_testbed EXIT
  port=""
  thumbprint=""
  host_port=""
  host_thumbprint=""
  disks=()
  expects=()
  images=()
  while true; do
    if ! IFS= read -r -t 60 line <&"${TESTBED[0]}"; then
      echo "$job: the testbed did not start:" >&2
      cat "$errors" >&2
      exit 1
    fi
    case "$line" in
      port=*) port=${line#port=} ;;
      thumbprint=*) thumbprint=${line#thumbprint=} ;;
      host-port=*) host_port=${line#host-port=} ;;
      host-thumbprint=*) host_thumbprint=${line#host-thumbprint=} ;;
      disk=*\|sha256=*)
        entry=${line#disk=}
        path=${entry%|sha256=*}
        disks+=(--disk "$path")
        expects+=(--expect "$path|${entry##*|sha256=}")
        ;;
      image=*\|sha256=*) images+=("${line#image=}") ;;
      ready) break ;;
    esac
  done
  if [[ -z "$port" || -z "$thumbprint" || -z "$host_port" || -z "$host_thumbprint" ||
        ${#disks[@]} -eq 0 ]]; then
    echo "$job: the testbed named no server, host or disk" >&2
    exit 1
  fi
}
