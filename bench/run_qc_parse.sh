#!/usr/bin/env bash
# Parse throughput of 512 MiB camera timestamp and IMU files against `wc -l` on the same files,
# in the same run (page cache warm for both). Builds Release into build/bench-qc (override with
# TAVIK_BENCH_BUILD_DIR). Prints MB/s (10^6 bytes per second).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${TAVIK_BENCH_BUILD_DIR:-build/bench-qc}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF -DTAVIK_BUILD_SHELL=OFF \
    -DTAVIK_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" --target qc_parse_bench >/dev/null

DATA=$(mktemp -d "${TMPDIR:-/tmp}/tavik-qc-bench.XXXXXX")
trap 'rm -rf "$DATA"' EXIT
export TAVIK_BENCH_DIR=$DATA

echo "generating 2 x 512 MiB in $DATA and running the benchmark ..." >&2
"$BUILD/bench/qc_parse_bench" --benchmark_format=json --benchmark_out="$DATA/result.json" \
    --benchmark_out_format=json >/dev/null

# Best of three, like the benchmark's steady state (the files are in the page cache by now).
wc_mbps() {
    local file=$1 best=0 size t0 t1 ns
    size=$(stat -c %s "$file")
    for _ in 1 2 3; do
        t0=$(date +%s%N)
        wc -l "$file" >/dev/null
        t1=$(date +%s%N)
        ns=$((t1 - t0))
        if ((best == 0 || ns < best)); then best=$ns; fi
    done
    echo $((size * 1000 / best))
}

PTS_WC=$(wc_mbps "$DATA/camera_left_part0001_pts.csv")
IMU_WC=$(wc_mbps "$DATA/imu_part0001.csv")

python3 - "$DATA/result.json" "$PTS_WC" "$IMU_WC" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))
wc = {"BM_AnalyzePtsFile": int(sys.argv[2]), "BM_ReadImuTimestamps": int(sys.argv[3])}
label = {"BM_AnalyzePtsFile": "camera timestamps (analyze_pts_file)",
         "BM_ReadImuTimestamps": "IMU samples (read_imu_timestamps)"}
print(f"{'file':40} {'parse MB/s':>12} {'wc -l MB/s':>12} {'ratio':>7}")
for b in result["benchmarks"]:
    name = b["name"].split("/")[0]
    mbps = b["bytes_per_second"] / 1e6
    print(f"{label[name]:40} {mbps:12.0f} {wc[name]:12d} {mbps / wc[name]:7.2f}")
PY
