#!/usr/bin/env bash
# Measures Pelquor side by side with cp, GNU tar and bsdtar on the same data,
# in one run:
# hyperfine times each case and its peer alternately set up by untimed
# --prepare steps, then the medians and their ratios are printed against the
# bars in docs/performance.md. Not part of the tests: timings are not
# pass/fail.
#
# Usage: scripts/bench.sh [RUNS]        (default 10 timed runs per command)
#        scripts/bench.sh RUNS mount  only 'pelquor mount' beside squashfuse
# The data (about 4 GB) goes to $PELQUOR_BENCH_DIR, default build/bench-data;
# it is made once and reused. The raw hyperfine results (JSON and CSV) and the
# summary land in its results/ folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-10}
only=${2:-}
jobs=$(nproc 2>/dev/null || echo 2)
build=$root/build/bench-run
data=${PELQUOR_BENCH_DIR:-$root/build/bench-data}

scripts/install-deps.sh
# What only the benchmarks use: squashfuse and mksquashfs, the yardstick of
# 'pelquor mount'.
if ! command -v squashfuse >/dev/null || ! command -v mksquashfs >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    squashfuse squashfs-tools >/dev/null
fi

# The tool is built when its sources are there and build; the library and the
# driver must build.
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQUOR_BENCH=ON -DPELQUOR_TESTS=OFF \
     -DPELQUOR_CLI=ON >/dev/null 2>&1; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQUOR_BENCH=ON -DPELQUOR_TESTS=OFF \
    -DPELQUOR_CLI=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target pelquor_bench >/dev/null
drv=$build/bench/pelquor_bench
cli=$build/cli/pelquor
if ! cmake --build "$build" -j "$jobs" --target pelquor_cli >/dev/null 2>&1 || [ ! -x "$cli" ]; then
  cli=
fi

mkdir -p "$data"
cd "$data"
out=$data/results
mkdir -p "$out"
rm -f "$out"/*
export PELQUOR_BENCH_LOG=$out/failures.log
mounted=()
finish() {
  local m
  for m in "${mounted[@]}"; do fusermount3 -u "$m" 2>/dev/null || true; done
  [ -s "$PELQUOR_BENCH_LOG" ] && cat "$PELQUOR_BENCH_LOG" >&2
  return 0
}
trap finish EXIT

# ---- data, made once ----
stamp=ready-1
if [ ! -f "$stamp" ]; then
  echo "making the data in $data (once)"
  rm -rf big.pq one f4k x.pq x.tar f4k.names l1k.pq l1m.pq f1k n1k.pq n1k.tar f1k.names p4k
  "$drv" gen-archive big.pq 1024 1048576       # 1 GiB: 1024 entries of 1 MiB
  "$drv" gen-files one 1 1024                  # the 1 KiB file to add
  "$drv" gen-files f4k 10000 4096
  "$drv" compact x.pq f4k/ 10000               # those files, packed once, to extract
  (cd f4k && ls) >f4k.names
  tar -cf x.tar -C f4k -T f4k.names            # the same files for tar -xf
  "$drv" gen-archive l1k.pq 1000 1024
  "$drv" gen-archive l1m.pq 1000 1048576
  "$drv" gen-files f1k 100000 1024
  "$drv" compact n1k.pq f1k/ 100000
  (cd f1k && ls) >f1k.names
  tar -cf n1k.tar -C f1k -T f1k.names
  "$drv" gen-files p4k 1000 4096
  touch "$stamp"
fi
# The tar for extraction over existing files holds them in the archive's
# order: where files are replaced, the order decides much of the cost.
if [ ! -f x-order.tar ] || [ ! -f x.order ]; then
  "$drv" names x.pq >x.order
  tar -cf x-order.tar -C f4k -T x.order
fi
big_len=$(stat -c %s big.pq)
last_name=$("$drv" last-name n1k.pq)
cp big.pq add.pq
sync

hf() {  # name, then hyperfine's arguments
  local name=$1
  shift
  echo
  echo "== $name"
  hyperfine --runs "$runs" --warmup 1 --style basic \
    --export-json "$out/$name.json" --export-csv "$out/$name.csv" "$@"
}

# The medians of runs kept as "command,seconds" lines, in hyperfine's
# columns (command,mean,stddev,median), one line per command named.
medians() {  # runs file, command names...
  local runs_file=$1 name
  shift
  echo "command,mean,stddev,median"
  for name in "$@"; do
    awk -F, -v n="$name" '$1 == n { print $2 }' "$runs_file" | sort -g |
      awk -v n="$name" '{ v[NR] = $1 } END { print n ",,," (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
  done
}

# Cases whose commands differ by less than the machine drifts within a
# minute are timed alternately: PER runs of each command in turn, the order
# rotated from round to round, RUNS rounds after one round that warms the
# caches and is not kept. Every run goes to NAME-runs.csv, the medians to
# NAME.csv.
alternating() {  # name, per, then pairs of command name and command
  local name=$1 per=$2
  shift 2
  local names=() cmds=()
  while [ $# -gt 0 ]; do names+=("$1"); cmds+=("$2"); shift 2; done
  local n=${#names[@]} runs_file=$out/$name-runs.csv round j k
  echo
  echo "== $name (alternating, $runs rounds of $per runs each)"
  echo "command,seconds" >"$runs_file"
  for round in $(seq 0 "$runs"); do
    local args=()
    for ((j = 0; j < n; j++)); do
      k=$(((j + round) % n))
      args+=(-n "${names[k]}" "${cmds[k]}")
    done
    hyperfine -N --runs "$per" --style none --output=null --export-json "$out/round.json" "${args[@]}" >/dev/null
    [ "$round" -eq 0 ] && continue
    python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    for t in r["times"]: print(r["command"] + "," + repr(t))' "$out/round.json" >>"$runs_file"
  done
  rm -f "$out/round.json"
  medians "$runs_file" "${names[@]}" >"$out/$name.csv"
  cat "$out/$name.csv"
}

median() {  # result file, command name -> median in seconds
  awk -F, -v n="$2" '$1 == n { print $4 }' "$out/$1.csv"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
verdict() { awk -v r="$1" -v bar="$2" 'BEGIN { print (r <= bar ? "met" : "NOT met") }'; }
row() {  # file, ours, peer, bar ("-" for none)[, how the runs were taken]
  local a b r
  a=$(median "$1" "$2")
  b=$(median "$1" "$3")
  r=$(ratio "$a" "$b")
  if [ "$4" = - ]; then
    echo "| $2${5:+ ($5)} | $(ms "$a") | $3 | $(ms "$b") | ${r}x | | |"
  else
    echo "| $2${5:+ ($5)} | $(ms "$a") | $3 | $(ms "$b") | ${r}x | ${4}x | $(verdict "$r" "$4") |"
  fi
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the archive as a folder: pelquor mount beside squashfuse ----
# The same bytes three ways: a plain file or folder, an archive mounted by
# 'pelquor mount', and an uncompressed squashfs image mounted by squashfuse.
# All reads are warm: the rounds that are kept follow one that reads
# everything once.
mount_cases=
if [ -n "$cli" ] && [ -c /dev/fuse ]; then
  if [ ! -f mount-ready-2 ]; then
    echo "making the data to mount (once)"
    rm -rf m1g m1g.pq m1g.sqfs f1k.sqfs f4k.sqfs c600.pq
    "$drv" gen-files m1g 1 1073741824              # one file of 1 GiB
    "$cli" add m1g.pq m1g/f000000
    mksquashfs m1g m1g.sqfs -noI -noD -noF -noX -quiet >/dev/null
    mksquashfs f1k f1k.sqfs -noI -noD -noF -noX -quiet >/dev/null
    mksquashfs f4k f4k.sqfs -noI -noD -noF -noX -quiet >/dev/null
    "$drv" gen-archive c600.pq 600 1048576         # 600 MiB, for a change under way
    touch mount-ready-2
  fi
  for m in pq-1g pq-100k pq-10k pq-600 sq-1g sq-100k sq-10k; do
    fusermount3 -u "mnt-$m" 2>/dev/null || true
    mkdir -p "mnt-$m"
    mounted+=("$data/mnt-$m")
  done
  "$cli" mount m1g.pq mnt-pq-1g
  "$cli" mount n1k.pq mnt-pq-100k
  "$cli" mount x.pq mnt-pq-10k
  squashfuse m1g.sqfs mnt-sq-1g
  squashfuse f1k.sqfs mnt-sq-100k
  squashfuse f4k.sqfs mnt-sq-10k
  cmp mnt-pq-1g/f000000 m1g/f000000 && cmp mnt-sq-1g/f000000 m1g/f000000 ||
    { echo "a mounted file differs from the plain one" >&2; exit 1; }
  [ "$(ls mnt-pq-100k | wc -l)" = 100000 ] && [ "$(ls mnt-sq-100k | wc -l)" = 100000 ] ||
    { echo "a mounted folder does not show 100000 files" >&2; exit 1; }
  diff -r f4k mnt-pq-10k && diff -r f4k mnt-sq-10k ||
    { echo "a mounted folder differs from the 10000 plain files" >&2; exit 1; }

  # A warm read of a mounted file copies from the kernel's 4 KiB pages of
  # it, and how fast depends on where they sit in memory: of two files
  # dropped and read again, the one read first gets scattered pages and the
  # second mostly consecutive ones, whichever mount serves it
  # (bench/page_cache.py; docs/performance.md). Before every timed run
  # both are dropped and read again, the order turning from run to run, so
  # that each mount reads from both places equally often.
  refill="python3 '$root/bench/page_cache.py' refill '$out/refill.turn' '$out/placement.csv' mnt-pq-1g/f000000 mnt-sq-1g/f000000"
  hf mount-cat --prepare "$refill" \
    -n "cat of a 1 GiB entry through pelquor mount" "cat mnt-pq-1g/f000000" \
    -n "cat of a 1 GiB file through squashfuse" "cat mnt-sq-1g/f000000" \
    -n "cat of a 1 GiB file" "cat m1g/f000000"
  hf mount-dd --prepare "$refill" \
    -n "dd bs=1M of a 1 GiB entry through pelquor mount" "dd if=mnt-pq-1g/f000000 of=/dev/null bs=1M status=none" \
    -n "dd bs=1M of a 1 GiB file through squashfuse" "dd if=mnt-sq-1g/f000000 of=/dev/null bs=1M status=none" \
    -n "dd bs=1M of a 1 GiB file" "dd if=m1g/f000000 of=/dev/null bs=1M status=none"
  alternating mount-ls 5 \
    "ls -f of a folder of 100000 files" "ls -f f1k" \
    "ls -f of 100000 entries through pelquor mount" "ls -f mnt-pq-100k" \
    "ls -f of 100000 files through squashfuse" "ls -f mnt-sq-100k"
  alternating mount-ls-l 5 \
    "ls -l of a folder of 10000 files" "ls -l f4k" \
    "ls -l of 10000 entries through pelquor mount" "ls -l mnt-pq-10k" \
    "ls -l of 10000 files through squashfuse" "ls -l mnt-sq-10k"
  # GNU tar reads nothing when it writes to /dev/null: it writes to a pipe.
  alternating mount-tar 1 \
    "tar -c of a folder of 10000 files" "sh -c 'tar -cf - -C f4k . | cat >/dev/null'" \
    "tar -c of 10000 entries through pelquor mount" "sh -c 'tar -cf - -C mnt-pq-10k . | cat >/dev/null'" \
    "tar -c of 10000 files through squashfuse" "sh -c 'tar -cf - -C mnt-sq-10k . | cat >/dev/null'"
  # What reading costs before the kernel keeps anything of the mounted file
  # (the image and the archive themselves are cached): each run mounts anew.
  hf mount-first-read \
    --prepare "fusermount3 -u mnt-pq-1g; '$cli' mount m1g.pq mnt-pq-1g" \
    -n "first cat of a 1 GiB entry through pelquor mount" "cat mnt-pq-1g/f000000 >/dev/null" \
    --prepare "fusermount3 -u mnt-sq-1g; squashfuse m1g.sqfs mnt-sq-1g" \
    -n "first cat of a 1 GiB file through squashfuse" "cat mnt-sq-1g/f000000 >/dev/null"
  # A look at the folder (a listing, and one byte of its last file) every
  # 10 ms while another program removes the first entry of a 600 MiB
  # archive, which rewrites all of it: the slowest look of each change.
  cp c600.pq c600-mounted.pq
  "$cli" mount c600-mounted.pq mnt-pq-600
  echo
  echo "== mount-change ($runs changes)"
  for _ in $(seq "$runs"); do
    cp c600.pq c600-mounted.pq
    sleep 0.5
    python3 - "$cli" c600-mounted.pq mnt-pq-600 <<'PY'
import os, subprocess, sys, time
tool, archive, folder = sys.argv[1:4]
slowest, looks = 0.0, 0
change = subprocess.Popen([tool, "remove", archive, "0"])
while change.poll() is None:
    start = time.monotonic()
    names = os.listdir(folder)
    if names:
        with open(os.path.join(folder, names[-1]), "rb") as f:
            f.read(1)
    slowest = max(slowest, time.monotonic() - start)
    looks += 1
    time.sleep(0.01)
shown = time.monotonic() + 1
while len(os.listdir(folder)) != 599 and time.monotonic() < shown:
    time.sleep(0.01)
if change.returncode != 0 or len(os.listdir(folder)) != 599:
    sys.exit("the change failed, or the folder does not show it within a second")
print(f"look during change,{slowest},{looks}")
PY
  done | tee "$out/mount-change-runs.csv"
  mount_cases=yes
fi

mount_rows() {
  if [ -n "$mount_cases" ]; then
    local first
    row mount-cat "cat of a 1 GiB entry through pelquor mount" "cat of a 1 GiB file through squashfuse" 1.1 \
      "refilled before each run"
    row mount-cat "cat of a 1 GiB entry through pelquor mount" "cat of a 1 GiB file" - "refilled before each run"
    row mount-cat "cat of a 1 GiB file through squashfuse" "cat of a 1 GiB file" - "refilled before each run"
    row mount-dd "dd bs=1M of a 1 GiB entry through pelquor mount" "dd bs=1M of a 1 GiB file through squashfuse" 1.1 \
      "refilled before each run"
    row mount-first-read "first cat of a 1 GiB entry through pelquor mount" \
      "first cat of a 1 GiB file through squashfuse" 1.0
    row mount-ls-l "ls -l of 10000 entries through pelquor mount" "ls -l of a folder of 10000 files" 2.0 \
      "runs alternating"
    row mount-ls-l "ls -l of 10000 files through squashfuse" "ls -l of a folder of 10000 files" - "runs alternating"
    row mount-tar "tar -c of 10000 entries through pelquor mount" "tar -c of 10000 files through squashfuse" 1.1 \
      "runs alternating"
    row mount-tar "tar -c of 10000 files through squashfuse" "tar -c of a folder of 10000 files" - "runs alternating"
    row mount-ls "ls -f of 100000 entries through pelquor mount" "ls -f of a folder of 100000 files" 1.0 \
      "runs alternating"
    row mount-ls "ls -f of 100000 files through squashfuse" "ls -f of a folder of 100000 files" - "runs alternating"
    local worst
    worst=$(awk -F, '$2 > w { w = $2 } END { print w + 0 }' "$out/mount-change-runs.csv")
    echo "| slowest look at the folder during a change of a 600 MiB archive, over $runs changes |" \
      "$(ms "$worst") | | | | 300 ms | $(awk -v w="$worst" 'BEGIN { print (w <= 0.3 ? "met" : "NOT met") }') |"
  else
    echo "| pelquor mount | not measurable here: no tool built, or no /dev/fuse | squashfuse | | | | |"
  fi
}
if [ "$only" = mount ]; then
  echo
  echo "| work | median | compared with | median | ratio | bar | |"
  echo "|---|---|---|---|---|---|---|"
  mount_rows
  if [ -s "$out/placement.csv" ] && [ -n "$(cut -d, -f6 "$out/placement.csv" | grep . | head -1)" ]; then
    echo
    echo "pages of the first 64 MiB followed by the next frame, mean over the refills:"
    awk -F, '$6 != "" { s[$3 " read " ($2 == 1 ? "first" : "second")] += $6; n[$3 " read " ($2 == 1 ? "first" : "second")]++ }
      END { for (k in s) printf "  %s: %.1f %% (%d refills)\n", k, 100 * s[k] / n[k], n[k] }' "$out/placement.csv" | sort
  fi
  echo
  echo "load average before / after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# ---- the cases ----
# Every changing case starts from the same files with nothing dirty in the
# page cache (prepare ends with sync); the read-only cases read cached files.

hf add \
  --prepare "'$drv' truncate add.pq $big_len 1024 && sync" -n "_add 1 KiB to 1 GiB" \
  "'$drv' add add.pq one/f000000" \
  --prepare "rm -f copy.pq && sync" -n "cp + sync" "cp big.pq copy.pq && sync copy.pq" \
  --prepare "rm -f copy.pq && sync" -n "cp without sync" "cp big.pq copy.pq" \
  --prepare "rm -f copy.pq && cp big.pq old.pq && sync" -n "cp + sync + rm of the old 1 GiB" \
  "cp big.pq copy.pq && sync copy.pq && rm old.pq"
rm -f copy.pq old.pq

hf compact \
  --prepare "rm -f out.pq && sync" -n "_compact 10000 x 4 KiB" "'$drv' compact out.pq f4k/ 10000" \
  --prepare "rm -f out.tar && sync" -n "tar -cf + sync" "tar -cf out.tar -C f4k . && sync out.tar"
rm -f out.pq out.tar

hf extract \
  --prepare "rm -rf xout && mkdir xout && sync" -n "_extract 10000 x 4 KiB" "'$drv' extract x.pq xout/ 10000" \
  --prepare "rm -rf xout && mkdir xout && sync" -n "tar -xf" "tar -xf x.tar -C xout"
rm -rf xout

# Extraction over a directory that already holds every output, as an
# earlier extraction of the archive left them but with other bytes: each file
# is replaced, by both tars in the same order. Checked afterwards against the
# originals. GNU tar deletes each old file before it writes the new one (a
# failed write loses it); bsdtar --safe-writes, like the library, writes a new
# file under a temporary name and renames it over the old one, the same
# guarantee.
over_prepare="rm -rf xout && '$drv' gen-named xout x.order 4096 1000000 && sync"
over_ours=(-n "_extract 10000 x 4 KiB over existing" "'$drv' extract x.pq xout/ 10000")
over_tar=(-n "tar -xf over existing" "tar -xf x-order.tar -C xout")
over_bsdtar=(-n "bsdtar -x --safe-writes over existing" "bsdtar -x --safe-writes -f x-order.tar -C xout")
hf extract-over --prepare "$over_prepare" "${over_ours[@]}" --prepare "$over_prepare" "${over_tar[@]}" \
  --prepare "$over_prepare" "${over_bsdtar[@]}"
# The three differ by less than this disk's discards drift within a minute,
# so they are also timed alternately: one run of each per hyperfine call, the
# order turned from call to call. Every run is kept in
# extract-over-alternating-runs.csv; the medians over all calls go to
# extract-over-alternating.csv in hyperfine's columns.
echo
echo "== extract-over-alternating"
alternating=$out/extract-over-alternating-runs.csv
echo "command,seconds" >"$alternating"
for i in $(seq "$runs"); do
  case $((i % 3)) in
    1) turn=("${over_ours[@]}" --prepare "$over_prepare" "${over_tar[@]}" --prepare "$over_prepare" "${over_bsdtar[@]}") ;;
    2) turn=("${over_tar[@]}" --prepare "$over_prepare" "${over_bsdtar[@]}" --prepare "$over_prepare" "${over_ours[@]}") ;;
    0) turn=("${over_bsdtar[@]}" --prepare "$over_prepare" "${over_ours[@]}" --prepare "$over_prepare" "${over_tar[@]}") ;;
  esac
  hyperfine --runs 1 --style none --export-csv "$out/alternating-one.csv" --prepare "$over_prepare" "${turn[@]}"
  awk -F, 'NR > 1 { print $1 "," $4 }' "$out/alternating-one.csv" >>"$alternating"
done
rm -f "$out/alternating-one.csv"
medians "$alternating" "${over_ours[1]}" "${over_tar[1]}" "${over_bsdtar[1]}" >"$out/extract-over-alternating.csv"
rm -rf xout && "$drv" gen-named xout x.order 4096 1000000 && "$drv" extract x.pq xout/ 10000
diff -r -q f4k xout >/dev/null || { echo "extraction over existing files gave other bytes" >&2; exit 1; }
rm -rf xout

hf list \
  -n "list 1000 x 1 KiB" "'$drv' list l1k.pq 1000 1024" \
  -n "list 1000 x 1 MiB" "'$drv' list l1m.pq 1000 1048576"

hf numb \
  -n "_numb last of 100000" "'$drv' numb n1k.pq '$last_name' 99999" \
  -n "tar -tf" "tar -tf n1k.tar"

if [ -n "$cli" ]; then
  hf tool \
    --prepare "rm -f tool.pq && sync" -n "pelquor add 1000 x 4 KiB" "'$cli' add tool.pq p4k/*" \
    --prepare "rm -f tool.tar && sync" -n "tar -cf 1000 + sync" "tar -cf tool.tar p4k/* && sync tool.tar"
  rm -f tool.pq tool.tar
fi

# What one system call and one page fault cost here: reads of 512 bytes, and
# touches of a mapped page, at a 1 MiB stride over the cached 1 MiB listing
# archive (no export is called).
hf access \
  -n "1000000 reads" "'$drv' pread-walk l1m.pq 1048576 1000" \
  -n "10000 page faults" "'$drv' map-walk l1m.pq 1048576 10" \
  -n "the driver calling nothing" "'$drv' none"

# Peak memory, from outside the process: the highest of three _add calls, and
# what the driver takes when it calls nothing.
peak=0
for _ in 1 2 3; do
  "$drv" truncate add.pq "$big_len" 1024
  kib=$( { /usr/bin/time -f %M "$drv" add add.pq one/f000000 >/dev/null; } 2>&1 | tail -1)
  [ "$kib" -gt "$peak" ] && peak=$kib
done
base=$( { /usr/bin/time -f %M "$drv" none >/dev/null; } 2>&1 | tail -1)
cp_kib=$( { /usr/bin/time -f %M cp big.pq copy.pq >/dev/null; } 2>&1 | tail -1)
# Where one _add spends its time, by system call (when strace is there).
inside=
if command -v strace >/dev/null; then
  "$drv" truncate add.pq "$big_len" 1024
  sync
  inside=$(strace -T -e trace=copy_file_range,fsync,unlink "$drv" add add.pq one/f000000 2>&1 >/dev/null |
    awk -F'[<>]' '/^(copy_file_range|fsync|unlink)\(/ { split($1, c, "("); t[c[1]] += $2 }
                  END { for (k in t) printf "%s %.0f ms, ", k, t[k] * 1000 }')
fi
rm -f copy.pq add.pq

# ---- summary ----
summary=$out/summary.md
{
  echo "| work | median | compared with | median | ratio | bar | |"
  echo "|---|---|---|---|---|---|---|"
  row add "_add 1 KiB to 1 GiB" "cp + sync" 1.1
  row compact "_compact 10000 x 4 KiB" "tar -cf + sync" 1.0
  row extract "_extract 10000 x 4 KiB" "tar -xf" 1.0
  row extract-over "_extract 10000 x 4 KiB over existing" "bsdtar -x --safe-writes over existing" 0.5
  row extract-over "_extract 10000 x 4 KiB over existing" "tar -xf over existing" 1.35
  row extract-over-alternating "_extract 10000 x 4 KiB over existing" "bsdtar -x --safe-writes over existing" 0.5 \
    "runs alternating"
  row extract-over-alternating "_extract 10000 x 4 KiB over existing" "tar -xf over existing" 1.35 "runs alternating"
  row list "list 1000 x 1 MiB" "list 1000 x 1 KiB" 2
  row numb "_numb last of 100000" "tar -tf" 0.5
  if [ -n "$cli" ]; then
    row tool "pelquor add 1000 x 4 KiB" "tar -cf 1000 + sync" 1.5
  else
    echo "| pelquor add 1000 x 4 KiB | not yet measurable: the tool is not built | tar -cf 1000 + sync | | | 1.5x | |"
  fi
  mount_rows
  echo "| peak memory of _add 1 KiB to 1 GiB | $((peak / 1024)) MiB ($peak KiB) | the driver calling nothing | $((base / 1024)) MiB ($base KiB) | | at most 16 MiB | $([ "$peak" -le 16384 ] && echo met || echo "NOT met") |"
  echo
  echo "$runs timed runs per command, medians."
  gap() { ms "$(awk -v a="$(median add "$1")" -v b="$(median add "$2")" 'BEGIN { print a - b }')"; }
  per() { awk -v a="$(median access "$1")" -v b="$(median access "the driver calling nothing")" -v n="$2" \
    'BEGIN { printf "%.2f us", (a - b) / n * 1e6 }'; }
  echo "- one pread of 512 bytes from the page cache: $(per "1000000 reads" 1000000); one page fault on a mapped cached file: $(per "10000 page faults" 10000)"
  echo "- the fsync of a 1 GiB copy (cp + sync minus cp without sync): $(gap "cp + sync" "cp without sync")"
  echo "- deleting a 1 GiB file (cp + sync + rm minus cp + sync): $(gap "cp + sync + rm of the old 1 GiB" "cp + sync")"
  echo "- _add against cp + sync + rm, the same work as its rewrite: $(ratio "$(median add "_add 1 KiB to 1 GiB")" "$(median add "cp + sync + rm of the old 1 GiB")")x"
  [ -n "$inside" ] && echo "- inside one _add (strace -T): ${inside%, }"
  echo "- peak memory of cp of the 1 GiB archive: $cp_kib KiB"
  echo "- load average before / after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$summary"
echo
cat "$summary"
echo
echo "raw results: $out"
