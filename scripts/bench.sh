#!/usr/bin/env bash
# Builds the benchmarks in Release in their own tree, runs each one three times (once with
# --quick, on 64 MiB disks instead of 1 GiB through KESTOR_BENCH_QUICK) and prints one table:
# every data path beside its peer measured in the same run, the median of the runs, and the aim.
#
# A benchmark reports a pair as a line "<ours> <figure> <unit> <peer> <figure> <unit> ratio <r>"
# (bench/pairReporter.h); the ratio is this system's time over the peer's, so lower is better.
# Outside tools that are peers of a benchmark (openssl speed, dd with direct I/O) are timed here,
# right after that benchmark in every round, so the two sides alternate.
#
# Arguments after --quick go to every benchmark program; KESTOR_BENCH_JOBS sets the build's jobs,
# KESTOR_BENCH_RUNS the number of runs of each program (each alternates its sides at least three
# times itself).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${KESTOR_BENCH_RUNS:-3}
extra=()
if [[ "${1:-}" == "--quick" ]]; then
  runs=${KESTOR_BENCH_RUNS:-1}
  export KESTOR_BENCH_QUICK=1
  extra=(--benchmark_min_time=0.01)
  shift
fi
"$root/scripts/install.sh" >/dev/null
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTOR_BENCH=ON >/dev/null
cmake --build "$build" -j "${KESTOR_BENCH_JOBS:-$(nproc)}" >/dev/null

# The aims, as the highest time ratio (ours / peer) that meets them, by "<program> <ours>|<peer>",
# "<program> <ours>" (names without the benchmark library's decorations) or by program ("-": none):
# within 5% of pread/pwrite on flat disks (and the file layers beneath them), 10% on
# sparse ones (a dynamic VHD or a VHDX is sparse too), no slower than qemu-img on the same image,
# 90% of a plain TCP copy (1 / 0.9), within 10% of direct dd for "san", 80% of OpenSSL's XTS at
# 512-byte sectors (1 / 0.8), 90% of OpenSSL's own TLS calls; 16 disks at once at least 8 times
# one disk's throughput, and a GiB of an 8 GiB disk read as fast as one of a 1 GiB disk.
declare -A aim=(
  [bench_kestorIO]=1.05 [bench_kestorClone]=1.05 [bench_fileIO]=1.05 [bench_objLib]=1.05
  [bench_sparseIO]=1.10 [bench_vhdRead]=1.10
  ["bench_vhdRead Kestor/dynamicVhd/wholeImage"]=1.00 ["bench_vhdRead Kestor/vhdx/wholeImage"]=1.00
  ["bench_vhdRead Kestor/dynamicVhd/readWhole"]=1.00 ["bench_vhdRead Kestor/vhdx/readWhole"]=1.00
  ["bench_vhdRead Kestor/parallels/wholeImage"]=1.00 ["bench_vhdRead Kestor/parallels/readWhole"]=1.00
  [bench_networkExtent]=1.11 [bench_nfcRead]=1.11 [bench_sslSocket]=1.11
  ["bench_networkExtent ExtentAsync|ExtentSync"]=-
  [bench_sanRead]=1.10 [bench_sanWrite]=1.10 [bench_hotAddRead]=1.10
  [bench_xts]=1.25 [bench_kestorEncIO]=1.25 [bench_encObjLib]=1.25
  [bench_sparseChain]=1.10 [bench_flatSize]=1.05
  [bench_networkDisks]=1.11 ["bench_networkDisks nbd/16disks|nbd/1disk"]=0.125
  ["bench_networkDisks nbd/4disks|nbd/1disk"]=- ["bench_networkDisks plainTcp/4disks"]=-
  ["bench_networkDisks plainTcp/16disks"]=-
)

# What each program measures, for the table's "data path" column.
declare -A path=(
  [bench_kestorIO]="flat disk" [bench_kestorClone]="flat disk clone" [bench_fileIO]="file layer"
  [bench_objLib]="object layer" [bench_sparseIO]="sparse disk" [bench_vhdRead]="foreign format"
  [bench_sparseMaintenance]="sparse upkeep" [bench_pluginRead]="disk plug-in"
  [bench_networkExtent]="nbd extent" [bench_nfcRead]="nbd NFC read" [bench_sslSocket]="nbdssl TLS"
  [bench_sanRead]="san read" [bench_sanWrite]="san write" [bench_hotAddRead]="hotadd read"
  [bench_xts]="encrypted sectors" [bench_kestorEncIO]="encrypted disk"
  [bench_nfcCompress]="codec" [bench_strfmt]="printf engine" [bench_log]="logged line"
  [bench_dict]="dictionary load" [bench_hashTable]="hash table" [bench_sparseBitmap]="sparse bitmap"
  [bench_sparseChain]="sparse chain" [bench_flatSize]="disk size"
  [bench_networkDisks]="nbd disks at once" [bench_gptRead]="partition table"
  [bench_rpcSession]="rpc session" [bench_encObjLib]="encrypted object"
)

bench_dir=${KESTOR_BENCH_DIR:-/tmp}
# The SAN benchmarks keep their LUN images in memory when the machine has /dev/shm; dd reads and
# writes a file of the disk's size in the same place.
lun_dir=$bench_dir
[[ -d /dev/shm ]] && lun_dir=/dev/shm
disk_mib=1024
[[ -n "${KESTOR_BENCH_QUICK:-}" ]] && disk_mib=64
lun="$lun_dir/kestor-bench-dd.$$"

results=$(mktemp)
round_rows=$(mktemp)
trap 'rm -f "$results" "$round_rows" "$lun"' EXIT

# Milliseconds of a command's run.
elapsed_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || return 1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# The pair lines of one program's output as rows: program, ours, figure, unit, peer, figure, ratio.
parse() {
  sed 's/\x1b\[[0-9;]*m//g' | awk -v prog="$1" '
    # SSLSocket against OpenSSL: throughputs, so the time ratio is their inverse.
    prog == "bench_sslSocket" && /^(write|read): SSLSocket/ {
      sub(":", "", $1)
      printf "%s\tSSLSocket/%s\t%s\tMB/s\tOpenSSL/%s\t%s\t%.2f\n", prog, $1, $3, $1, $6, 1 / $NF
      next
    }
    # The encryption benchmark gives throughput as a share of the EVP loop.
    /of the EVP loop/ {
      sub(":", "", $1); share = $4; sub("%", "", share)
      printf "%s\t%s\t%s\tMB/s\tBM_OpenSslEvpLoop\t-\t%.2f\n", prog, $1, $2, 100 / share
      next
    }
    # The printf engine beside glibc, line by line: name, engine ns, glibc ns, ratio.
    prog == "bench_strfmt" && NF == 4 && $4 ~ /^[0-9.]+$/ && $2 ~ /^[0-9.]+$/ {
      printf "%s\t%s\t%s\tns\tsnprintf\t%s\t%s\n", prog, $1, $2, $3, $4
      next
    }
    # The file layer against pread/pwrite: one ratio over 64 KiB reads and writes.
    /^FileIO \/ plain pread\+pwrite time ratio:/ {
      printf "%s\tFileIO/readWriteAt64K\t-\t-\tpread+pwrite/64K\t-\t%s\n", prog, $NF
      next
    }
    prog == "bench_crc32c" { next }
    # A pair line: ours, figure, unit (which may hold spaces), peer, figure, unit, and after a "+"
    # a second peer added to the first; the ratio comes last.
    / ratio [0-9.]+$| ratio [0-9.]+ +\(medians/ {
      n = split($0, f, " +")
      for (i = 1; i <= n; i++) if (f[i] == "ratio") r = f[i + 1]
      k = 0
      for (i = 2; i <= n && f[i] != "ratio"; i++) if (f[i] ~ /^[0-9.]+$/) at[++k] = i
      unit = f[3]
      for (i = 4; i < at[2] - 1; i++) unit = unit " " f[i]
      peer = f[at[2] - 1]; figure = f[at[2]]
      if (k >= 3) { peer = peer "+" f[at[3] - 1]; figure += f[at[3]] }
      print prog "\t" f[1] "\t" f[2] "\t" unit "\t" peer "\t" figure "\t" r
    }'
}

# A row of ours (a row of this round, by program and a pattern of its name) against an outside
# tool's figure in the same unit; ratio is ours / theirs unless the unit is a throughput.
peer_row() {
  local program=$1 pattern=$2 tool=$3 figure=$4
  awk -F'\t' -v p="$program" -v o="$pattern" -v t="$tool" -v fig="$figure" '
    $1 == p && $2 ~ o && $5 !~ /^(dd|openssl)/ {
      r = ($4 ~ /\/s$/) ? fig / $3 : $3 / fig
      printf "%s\t%s\t%s\t%s\t%s\t%.2f\t%.2f\n", p, $2, $3, $4, t, fig, r
    }' "$round_rows"
}

# OpenSSL's XTS-AES-256 over 512-byte blocks, in MB/s (its figure is in 1000s of bytes a second).
openssl_xts_mbps() {
  local seconds=3
  [[ -n "${KESTOR_BENCH_QUICK:-}" ]] && seconds=1
  openssl speed -evp aes-256-xts -bytes 512 -seconds "$seconds" 2>/dev/null |
    awk 'toupper($1) == "AES-256-XTS" { v = $NF; sub("k", "", v); printf "%.0f\n", v / 1000 }'
}

# Outside peers timed after a program, rows to stdout.
outside_peers() {
  local program=$1 mbps ms per_gib
  case "$program" in
    bench_xts)
      mbps=$(openssl_xts_mbps)
      [[ -n "$mbps" ]] && peer_row bench_xts 'DataKey' "openssl-speed/xts512" "$mbps"
      ;;
    bench_kestorEncIO)
      mbps=$(openssl_xts_mbps)
      # Microseconds for 1 MiB at that speed, the unit of the disk benchmark.
      [[ -n "$mbps" ]] && peer_row bench_kestorEncIO 'encrypted' "openssl-speed/xts512" \
        "$(awk -v m="$mbps" 'BEGIN { printf "%.2f", 1048576 / m }')"
      ;;
    bench_sanRead)
      ms=$(elapsed_ms dd if="$lun" of=/dev/null bs=1M iflag=direct) || return 0
      per_gib=$(awk -v m="$ms" -v s="$disk_mib" 'BEGIN { printf "%.2f", m * 1024 / s }')
      peer_row bench_sanRead 'Plugin' "dd/iflag=direct" "$per_gib"
      ;;
    bench_sanWrite)
      ms=$(elapsed_ms dd if=/dev/zero of="$lun" bs=1M count="$disk_mib" oflag=direct \
        conv=notrunc) || return 0
      per_gib=$(awk -v m="$ms" -v s="$disk_mib" 'BEGIN { printf "%.2f", m * 1024 / s }')
      peer_row bench_sanWrite '.' "dd/oflag=direct" "$per_gib"
      ;;
  esac
}

head -c "$((disk_mib << 20))" /dev/zero >"$lun"
for round in $(seq "$runs"); do
  for program in "$build"/bench/bench_*; do
    name=$(basename "$program")
    echo "round $round: $name" >&2
    if "$program" "${extra[@]}" "$@" 2>/dev/null | parse "$name" >"$round_rows"; then
      outside_peers "$name" >>"$round_rows"
    else
      echo "$name failed in round $round" >&2
    fi
    cat "$round_rows" >>"$results"
  done
done

median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"
    else if (NR % 2) print v[(NR + 1) / 2]
    else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2
  }'
}

# A name without the benchmark library's decorations.
short() {
  sed -e 's#\(^\|+\)BM_#\1#g' -e 's#/iterations:[0-9]*##g' -e 's#/\(real\|manual\)_time##g' <<<"$1"
}

printf '%-58s %16s  %-40s %12s %7s %5s %s\n' "data path" "this system" "peer" "peer figure" \
  "ratio" "aim" "met"
cut -f1,2,5 "$results" | sort -u | while IFS=$'\t' read -r program ours peer; do
  rows=$(awk -F'\t' -v p="$program" -v o="$ours" -v q="$peer" '$1 == p && $2 == o && $5 == q' \
    "$results")
  unit=$(cut -f4 <<<"$rows" | head -1)
  mine=$(cut -f3 <<<"$rows" | median)
  theirs=$(cut -f6 <<<"$rows" | { grep -v '^-$' || true; } | median)
  ratio=$(cut -f7 <<<"$rows" | median)
  mine_name=$(short "$ours")
  peer_name=$(short "$peer")
  want=${aim["$program $mine_name|$peer_name"]:-${aim["$program $mine_name"]:-${aim[$program]:-}}}
  [[ "$want" == "-" ]] && want=""
  met="-"
  if [[ -n "$want" ]]; then
    met=$(awk -v r="$ratio" -v a="$want" 'BEGIN { print (r <= a) ? "yes" : "no" }')
  fi
  label="${path[$program]:-${program#bench_}}: $mine_name"
  printf '%-58s %11s %-4s  %-40s %12s %7s %5s %s\n' "$label" "$mine" "$unit" "$peer_name" \
    "$theirs" "$ratio" "${want:--}" "$met"
done
