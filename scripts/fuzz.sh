#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own tree and runs every one for the given
# number of seconds (default 60), as many at once as there are cores, each on a corpus of its own
# that starts from its seeds and regression inputs. Prints one table: target, executions,
# coverage (edges), findings (the crash, leak, time-out (past 30 s) and out-of-memory inputs it
# saved, under build/fuzz/findings/<target>/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/install.sh" >/dev/null
build="$root/build/fuzz"
mkdir -p "$build"
# The tools' output is kept only for a failure, which it then explains.
quiet() { "$@" >"$build/step.log" 2>&1 || { cat "$build/step.log" >&2; return 1; }; }
quiet env CXX=clang++ CC=clang cmake -S "$root" -B "$build" -G Ninja -DKESTOR_FUZZ=ON \
  -DCMAKE_CXX_FLAGS=-gline-tables-only
quiet cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_one() {
  local name=$1 maxLen=$2
  shift 2
  local corpus="$build/corpus/$name" findings="$build/findings/$name"
  # Findings are this run's; the corpus carries on from the runs before.
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  local inputs=()
  for dir in "$@"; do
    for kept in "$root/fuzz/seeds/$dir" "$root/fuzz/regressions/$dir"; do
      [[ -d "$kept" ]] && inputs+=("$kept")
    done
  done
  # libFuzzer keeps its own output and the sanitizers' reports on a copy of stderr when the mask
  # closes the target's stdout and stderr, so the log holds its progress and final stats without
  # the libraries' log lines.
  "$build/fuzz/$name" -max_total_time="$seconds" -max_len="$maxLen" -print_final_stats=1 \
    -artifact_prefix="$findings/" -timeout=30 -close_fd_mask=3 "$corpus" "${inputs[@]}" \
    >"$build/findings/$name.log" 2>&1 || true
}
export -f run_one
export root build seconds
mkdir -p "$build/findings"
xargs -P "$(nproc)" -L 1 bash -c 'run_one "$@"' _ <"$build/fuzzTargets.txt"

printf '%-28s %14s %10s %9s\n' target executions coverage findings
total=0
while read -r name _; do
  log="$build/findings/$name.log"
  # A run that stopped before its final stats leaves no count: "?".
  execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
  # Only what libFuzzer saves for a fault counts; it also saves slow units.
  found=$(find "$build/findings/$name" -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  total=$((total + found))
  printf '%-28s %14s %10s %9s\n' "$name" "${execs:-?}" "${cov:-?}" "$found"
done <"$build/fuzzTargets.txt"
[[ $total -eq 0 ]]
