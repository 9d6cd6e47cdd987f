#!/usr/bin/env bash
# Times listing an archive of 30000 entries through the C interface and
# through the Python package beside 'pelquor list' of the same archive, each
# printing one line per entry, with hyperfine (the archive stays cached).
# Not part of the tests: timings are not pass/fail.
#
# Usage: scripts/bench-hosts.sh [RUNS]   (default 20 timed runs per command)
# The archive and the results (JSON, Markdown) go to
# $PELQUOR_BENCH_DIR/hosts, default build/bench-data/hosts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-20}
build=$root/build/bench-run
data=${PELQUOR_BENCH_DIR:-$root/build/bench-data}/hosts

scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQUOR_BENCH=ON -DPELQUOR_TESTS=OFF \
  -DPELQUOR_CLI=ON >/dev/null
cmake --build "$build" -j 4 --target pelquor pelquor_bench pelquor_bench_list pelquor_cli >/dev/null

mkdir -p "$data"
cd "$data"
[ -f l30k.pq ] || "$build/bench/pelquor_bench" gen-archive l30k.pq 30000 1024

# The three print the same lines, but for the tool's padding of the columns.
py="import pelquor
for e in pelquor.Archive('l30k.pq'): print(e.index, e.size, e.name)"
# Python writes its standard output in blocks, as it does by default: with
# PYTHONUNBUFFERED set it would make one system call per line.
unset PYTHONUNBUFFERED
export PYTHONPATH=$root/bindings/python PELQUOR_LIBRARY=$build/libpelquor.so PYTHONDONTWRITEBYTECODE=1
[ "$("$build/bench/pelquor_bench_list" l30k.pq | awk '{print $1, $2, $3}')" = \
  "$("$build/cli/pelquor" list l30k.pq | awk '{print $1, $2, $3}')" ] &&
  [ "$(/usr/bin/python3 -c "$py")" = "$("$build/cli/pelquor" list l30k.pq | awk '{print $1, $2, $3}')" ] ||
  { echo "the listings differ" >&2; exit 1; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
hyperfine -N --warmup 3 --runs "$runs" --style basic --export-json results.json --export-markdown results.md \
  -n "pelquor list" "$build/cli/pelquor list l30k.pq" \
  -n "C interface (pelquor_list)" "$build/bench/pelquor_bench_list l30k.pq" \
  -n "Python (for e in Archive)" "/usr/bin/python3 -c \"$py\"" \
  -n "Python started, nothing listed" "/usr/bin/python3 -c 'import pelquor'"
echo
python3 - results.json <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
base = r["pelquor list"]["median"]
for name, x in r.items():
    print(f"| {name} | {x['median'] * 1000:.1f} ms | {x['median'] / base:.2f}x of pelquor list |")
PY
# The listing alone, inside a running interpreter: the best of 5 x 10 calls.
/usr/bin/python3 -m timeit -n 10 -r 5 -s "import pelquor; a = pelquor.Archive('l30k.pq')" "a.entries()" |
  sed 's/^/Python a.entries() in a running interpreter: /'
echo "load average before / after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg)"
