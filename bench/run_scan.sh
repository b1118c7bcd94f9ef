#!/usr/bin/env bash
# The directory scan over 100,000 generated files against `find -printf '%s %T@\n'` on the same
# tree, in the same run (page cache warm for both). Builds Release into build/bench-scan
# (override with TAVIK_BENCH_BUILD_DIR). Prints milliseconds per scan and the ratio to find.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${TAVIK_BENCH_BUILD_DIR:-build/bench-scan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF -DTAVIK_BUILD_SHELL=OFF \
    -DTAVIK_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" --target scan_bench >/dev/null

DATA=$(mktemp -d "${TMPDIR:-/tmp}/tavik-scan-bench.XXXXXX")
trap 'rm -rf "$DATA"' EXIT
export TAVIK_BENCH_DIR=$DATA

echo "generating ${TAVIK_BENCH_FILES:-100000} files in $DATA and running the benchmark ..." >&2
"$BUILD/bench/scan_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$DATA/result.json" --benchmark_out_format=json >/dev/null

python3 - "$DATA/result.json" <<'PY'
import json, sys
rows = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
find = rows["BM_Find"]
print(f"{'median of 5':36} {'ms':>9} {'x find':>8}")
for name, label in [("BM_WalkDirectory", "walk_directory"), ("BM_WalkDirectoryToJson", "walk_directory + JSON text"),
                    ("BM_Find", "find -printf '%s %T@\\n'")]:
    print(f"{label:36} {rows[name]:9.1f} {rows[name] / find:8.2f}")
PY
