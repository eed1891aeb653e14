#!/usr/bin/env bash
# Builds the benchmarks in Release in their own tree, runs each one three times (once with
# --quick, on small data where a benchmark takes KESTOR_BENCH_QUICK) and prints one table: every
# data path beside its peer measured in the same run, the median of the runs, and the aim.
#
# A benchmark reports a pair as a line "<ours> <figure> <unit> <peer> <figure> <unit> ratio <r>"
# (bench/pairReporter.h); the ratio is this system's time over the peer's, so lower is better.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=3
if [[ "${1:-}" == "--quick" ]]; then
  runs=1
  export KESTOR_BENCH_QUICK=1
  shift
fi
"$root/scripts/install.sh" >/dev/null
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTOR_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# The aims, as the highest time ratio (ours / peer) that meets them, by "<program> <ours>".
declare -A aim=(
  ["bench_kestorIO BM_FlatSeqRead1M"]=1.05 ["bench_kestorIO BM_FlatRandRead4K"]=1.05
  ["bench_kestorIO BM_FlatSeqWrite1M"]=1.05 ["bench_kestorIO BM_FlatRandWrite4K"]=1.05
  ["bench_sparseIO"]=1.10 ["bench_vhdRead"]=1.00 ["bench_networkExtent"]=1.25
  ["bench_nfcRead"]=1.11 ["bench_xts"]=1.25 ["bench_kestorEncIO"]=1.25
)

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for round in $(seq "$runs"); do
  for program in "$build"/bench/bench_*; do
    name=$(basename "$program")
    extra=()
    [[ -n "${KESTOR_BENCH_QUICK:-}" ]] && extra=(--benchmark_min_time=0.01)
    echo "round $round: $name" >&2
    "$program" "${extra[@]}" "$@" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' |
      awk -v prog="$name" '
        # A pair line: the figures precede their units, the ratio comes last.
        / ratio [0-9.]+/ {
          n = split($0, f, " +")
          for (i = 1; i <= n; i++) if (f[i] == "ratio") r = f[i + 1]
          print prog "\t" f[1] "\t" f[2] "\t" f[3] "\t" f[4] "\t" f[5] "\t" r
        }
        # The encryption benchmark gives throughput as a share of the EVP loop.
        /of the EVP loop/ {
          sub(":", "", $1); share = $4; sub("%", "", share)
          print prog "\t" $1 "\t" $2 "\tMB/s\tBM_OpenSslEvpLoop\t-\t" sprintf("%.2f", 100 / share)
        }' >>"$results" || echo "$name failed in round $round" >&2
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-22s %-34s %14s %-30s %14s %7s %6s %s\n' "program" "data path" "this system" "peer" \
  "peer figure" "ratio" "aim" "met"
cut -f1,2 "$results" | sort -u | while IFS=$'\t' read -r program ours; do
  rows=$(awk -F'\t' -v p="$program" -v o="$ours" '$1 == p && $2 == o' "$results")
  unit=$(cut -f4 <<<"$rows" | head -1)
  peer=$(cut -f5 <<<"$rows" | head -1)
  mine=$(cut -f3 <<<"$rows" | median)
  theirs=$(cut -f6 <<<"$rows" | grep -v '^-$' | median)
  ratio=$(cut -f7 <<<"$rows" | median)
  want=${aim["$program $ours"]:-${aim[$program]:-}}
  met="-"
  if [[ -n "$want" ]]; then
    met=$(awk -v r="$ratio" -v a="$want" 'BEGIN { print (r <= a) ? "yes" : "no" }')
  fi
  printf '%-22s %-34s %10s %-3s %-30s %14s %7s %6s %s\n' "$program" "$ours" "$mine" "$unit" \
    "$peer" "$theirs" "$ratio" "${want:--}" "$met"
done
