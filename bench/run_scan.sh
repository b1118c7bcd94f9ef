#!/usr/bin/env bash
# The directory scan over 100,000 generated files against `find -printf '%s %T@\n'` on the same
# tree, in the same run (page cache warm for both); then the whole process as the page gets it,
# start-up included: the Release harness answering one scan_directory against find printing the
# same fields, in turn, wall time and peak RSS from /usr/bin/time. Builds Release into
# build/bench-scan (override with TAVIK_BENCH_BUILD_DIR). Prints medians and the ratios to find.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${TAVIK_BENCH_BUILD_DIR:-build/bench-scan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF -DTAVIK_BUILD_SHELL=OFF \
    -DTAVIK_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" --target scan_bench tavik-harness >/dev/null

DATA=$(mktemp -d "${TMPDIR:-/tmp}/tavik-scan-bench.XXXXXX")
trap 'rm -rf "$DATA"' EXIT
export TAVIK_BENCH_DIR=$DATA

echo "generating ${TAVIK_BENCH_FILES:-100000} files in $DATA and running the benchmark ..." >&2
"$BUILD/bench/scan_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$DATA/result.json" --benchmark_out_format=json >/dev/null

REQUEST="{\"id\":1,\"cmd\":\"scan_directory\",\"args\":{\"path\":\"$DATA/tree\"}}"
for _ in 1 2 3 4 5; do
    XDG_DATA_HOME="$DATA/home" /usr/bin/time -f '%e %M' -a -o "$DATA/harness.txt" \
        "$BUILD/tavik-harness" <<<"$REQUEST" >/dev/null 2>&1
    /usr/bin/time -f '%e %M' -a -o "$DATA/find.txt" find "$DATA/tree" -printf '%p %f %P %s %T@\n' >/dev/null
done

python3 - "$DATA" <<'PY'
import json, statistics, sys
data = sys.argv[1]
rows = {b["run_name"]: b["real_time"] for b in json.load(open(f"{data}/result.json"))["benchmarks"]
        if b.get("aggregate_name") == "median"}
find = rows["BM_Find"]
print(f"{'median of 5':36} {'ms':>9} {'x find':>8}")
for name, label in [("BM_WalkDirectory", "walk_directory"), ("BM_WalkDirectoryToJson", "walk_directory + JSON text"),
                    ("BM_Find", "find -printf '%s %T@\\n'")]:
    print(f"{label:36} {rows[name]:9.1f} {rows[name] / find:8.2f}")
runs = {name: [tuple(map(float, line.split())) for line in open(f"{data}/{name}.txt")] for name in ("harness", "find")}
wall = {n: statistics.median(r[0] for r in v) for n, v in runs.items()}
peak = {n: statistics.median(r[1] for r in v) / 1024 for n, v in runs.items()}
print(f"\n{'whole process, median of 5':36} {'wall s':>9} {'x find':>8} {'peak MiB':>9}")
for name, label in [("harness", "harness: one scan_directory"), ("find", "find -printf '%p %f %P %s %T@\\n'")]:
    print(f"{label:36} {wall[name]:9.3f} {wall[name] / wall['find']:8.2f} {peak[name]:9.1f}")
PY
