#!/usr/bin/env bash
# Recording scan over 1,000 generated recordings against `find` listing the same tree and reading
# every meta file, in the same run; binding all 2,000 recordings of a card and a rescan that moves
# every one of them, each against a plain scan of that card; ledger list + save at 1,000 and
# 10,000 entries; and the harness's memory, whole process, at idle, while it answers
# `list_ingestion_entries` over the 10,000-entry ledger, and after rounds of list + save. Builds Release into build/bench-ingest (override with TAVIK_BENCH_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${TAVIK_BENCH_BUILD_DIR:-build/bench-ingest}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF -DTAVIK_BUILD_SHELL=OFF \
    -DTAVIK_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" --target ingestion_bench tavik-harness >/dev/null

DATA=$(mktemp -d "${TMPDIR:-/tmp}/tavik-ingest-bench.XXXXXX")
trap 'rm -rf "$DATA"' EXIT
export TAVIK_BENCH_DIR=$DATA TAVIK_BENCH_RECORDINGS=1000 TAVIK_BENCH_ENTRIES=1000

echo "generating 1,000 recordings in $DATA and running the benchmark ..." >&2
# Two seconds per size: with the default half second the 10,000-entry save runs twice and its
# figure is mostly the first touch of fresh memory, not the save.
"$BUILD/bench/ingestion_bench" --benchmark_min_time=2 --benchmark_format=json --benchmark_out="$DATA/result.json" \
    --benchmark_out_format=json >/dev/null

# Best of five: list every entry with its size and read every meta file, on the same tree.
best=0
for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    find "$DATA/card-1000" -type f \( -name 'meta_*.json' -exec cat {} + -o -printf '%s %p\n' \) >/dev/null
    t1=$(date +%s%N)
    ns=$((t1 - t0))
    if ((best == 0 || ns < best)); then best=$ns; fi
done

python3 - "$DATA/result.json" "$best" <<'PY'
import json, sys
result = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
find_ms = int(sys.argv[2]) / 1e6
scan = result["BM_ScanRecordings/1000/real_time"]
print(f"scan_recordings, 1,000 recordings: {scan:8.1f} ms   find + cat: {find_ms:8.1f} ms   ratio {scan / find_ms:5.2f}")
small = result["BM_LedgerListAndSave/1000/real_time"]
large = result["BM_LedgerListAndSave/10000/real_time"]
print(f"ledger list + save, 1,000 entries: {small:8.1f} ms   10,000 entries: {large:8.1f} ms   ratio {large / small:5.2f}")
held = result["BM_LedgerListText/10000/real_time"]
print(f"listing under the ledger lock, 10,000 entries: {held:8.1f} ms")
plain = result["BM_ScanRecordings/2000/real_time"]
bind = result["BM_BindRecordings/2000/real_time"]
moved = result["BM_RescanMoved/2000/1/real_time"]
still = result["BM_RescanMoved/2000/0/real_time"]
print(f"2,000 recordings: scan {plain:8.1f} ms   bind all {bind:8.1f} ms (ratio {bind / plain:5.2f})"
      f"   rescan moving all {moved:8.1f} ms (ratio {moved / plain:5.2f})   rescan moving none {still:8.1f} ms")
PY

# The harness over the ledger the benchmark saved: RSS after a first answer (idle), then the peak
# while it answers the list (the kernel's high-water mark, reset after the idle reading). Median of 3.
python3 - "$BUILD/tavik-harness" "$DATA/ledger-10000/ingestion-ledger.json" "$DATA/harness-home" <<'PY'
import json, os, shutil, statistics, subprocess, sys
harness, ledger, home = sys.argv[1:4]
data = os.path.join(home, "share", "com.tavik.desktop.tool.test")
os.makedirs(data)
shutil.copy(ledger, os.path.join(data, "ingestion-ledger.json"))
env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "share"), XDG_CACHE_HOME=os.path.join(home, "cache"))

def mib(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024

def run():
    p = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    def ask(i, cmd):
        p.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": {}}).encode() + b"\n")
        p.stdin.flush()
        while (reply := json.loads(p.stdout.readline())).get("id") != i:
            pass
        return reply
    ask(1, "list_upload_tasks")
    idle = mib(p.pid, "VmRSS")
    with open(f"/proc/{p.pid}/clear_refs", "w") as f:
        f.write("5")
    count = len(ask(2, "list_ingestion_entries")["ok"])
    peak = mib(p.pid, "VmHWM")
    p.stdin.close()
    p.stdout.read()
    p.wait()
    return idle, peak, count

runs = [run() for _ in range(3)]
idle, peak = (statistics.median(r[i] for r in runs) for i in (0, 1))
size = os.path.getsize(ledger) / 2**20
print(f"harness list_ingestion_entries, {runs[0][2]:,} entries, {size:.1f} MiB ledger: idle RSS {idle:6.1f} MiB"
      f"   peak {peak:6.1f} MiB   (peak - idle) / ledger {(peak - idle) / size:5.2f}")
PY

# The same harness and ledger: RSS at idle, then after five rounds of `list_ingestion_entries` +
# `unlock_recording` of a bound entry (which saves the ledger), once the answers are read. Median of 3.
python3 - "$BUILD/tavik-harness" "$DATA/ledger-10000/ingestion-ledger.json" <<'PY'
import json, os, shutil, statistics, subprocess, sys, tempfile
harness, ledger = sys.argv[1:3]
rounds = 5
first_id = json.load(open(ledger))["entries"][0]["id"]

def mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024

def run():
    home = tempfile.mkdtemp()
    data = os.path.join(home, "share", "com.tavik.desktop.tool.test")
    os.makedirs(data)
    shutil.copy(ledger, os.path.join(data, "ingestion-ledger.json"))
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "share"), XDG_CACHE_HOME=os.path.join(home, "cache"))
    p = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    n = 0
    def ask(cmd, args={}):
        nonlocal n
        n += 1
        p.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args}).encode() + b"\n")
        p.stdin.flush()
        while (reply := json.loads(p.stdout.readline())).get("id") != n:
            pass
        return reply
    ask("list_upload_tasks")
    idle = mib(p.pid)
    for _ in range(rounds):
        assert len(ask("list_ingestion_entries")["ok"]) > 0
        assert "ok" in ask("unlock_recording", {"entryId": first_id})
    after = mib(p.pid)
    p.stdin.close()
    p.stdout.read()
    p.wait()
    shutil.rmtree(home)
    return idle, after

runs = [run() for _ in range(3)]
idle, after = (statistics.median(r[i] for r in runs) for i in (0, 1))
size = os.path.getsize(ledger) / 2**20
print(f"harness after {rounds} rounds of list + save, {size:.1f} MiB ledger: idle RSS {idle:6.1f} MiB"
      f"   after {after:6.1f} MiB   (after - idle) / ledger {(after - idle) / size:5.2f}")
PY
