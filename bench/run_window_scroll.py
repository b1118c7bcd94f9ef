#!/usr/bin/env python3
"""Scrolling the ingestion table: a removable drive of many generated recordings (2,000 by
default), the Ingestion screen listing them all, then the table's body scrolled by one wheel step
per frame for a few seconds. Prints the frame intervals the page saw while scrolling (median, 95th
percentile, worst, and how many took longer than 50 ms) and how far the rows moved.

Run under an X server of its own, with a Release test build of the program:
    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/run_window_scroll.py BINARY"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from operator_day_test import write_disk_root  # noqa: E402
from run_window_memory import signed_in  # noqa: E402

# One wheel step per frame, down to the end and back; the intervals between frames and the rows
# shown first and last.
SCROLL = r"""
const [ms, step, done] = arguments;
const body = document.querySelector('[data-testid=recordings-table] .ant-table-tbody-virtual-holder');
const firstRow = () => document.querySelector('[data-testid=recordings-table] .ant-table-tbody-virtual .ant-table-row')?.dataset.rowKey;
const startRow = firstRow();
const intervals = [];
let last = null, direction = 1, rowsSeen = new Set();
const start = performance.now();
const tick = (t) => {
  if (last !== null) intervals.push(t - last);
  last = t;
  rowsSeen.add(firstRow());
  const before = body.scrollTop;
  body.dispatchEvent(new WheelEvent('wheel', { deltaY: step * direction, bubbles: true, cancelable: true }));
  if (t - start > 500 && body.scrollHeight - body.clientHeight - before < step) direction = -1;
  if (t - start < ms) requestAnimationFrame(tick);
  else done({ intervals, startRow, rows: rowsSeen.size });
};
requestAnimationFrame(tick);
"""


def write_card(card, count):
    """Recordings as the device lays them out (a meta file, two calibration files, two parts of
    five files), ten to a day folder."""
    def write(path, size):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"d" * size)

    for i in range(count):
        rec = os.path.join(card, "DCIM", f"day{i // 10:04}", f"KSX_SN{i % 10000:04}_20240501T{(i % 24) * 10000 + (i % 60) * 100:06}000Z")
        os.makedirs(rec, exist_ok=True)
        with open(os.path.join(rec, "meta_20240501.json"), "w") as f:
            f.write('{"device":{"model":"KXM4B00","sn":"SN%04d"},"collect_at":"2024-05-01T08:30:00Z",'
                    '"duration":%d.5,"streams":{"color_left":{"enabled":true}}}' % (i % 10000, i % 600))
        write(os.path.join(rec, "SN_calibration_camera.yaml"), 400)
        write(os.path.join(rec, "SN_calibration_imu.yaml"), 120)
        for part in (1, 2):
            for name in ("camera_left.mp4", "camera_right.mp4", "left_pts.csv", "right_pts.csv", "imu.csv"):
                write(os.path.join(rec, f"part{part:04}", name), 64)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--recordings", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--step", type=int, default=60, help="pixels per wheel step, one step a frame")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="tavik-window-scroll-")
    try:
        card = os.path.join(root, "media", "TAVIKCARD")
        write_card(card, args.recordings)
        fixed = os.path.join(root, "work-disk")
        os.makedirs(fixed)
        disks = os.path.join(root, "disks")
        write_disk_root(disks, card, fixed)
        with signed_in(args.binary, root, ["--disk-root", disks]) as (_, session):
            session.execute("location.hash = '#/ingestion'")
            session.wait_for("return document.querySelectorAll('[data-testid=recordings-table] .ant-table-row').length > 0"
                             " && !document.querySelector('[data-testid=recordings-table] .ant-spin-spinning')", timeout=300)
            result = session.execute_async(SCROLL, args.seconds * 1000, args.step, timeout=args.seconds + 30)
            frames = sorted(result["intervals"])
            if result["rows"] < 3:
                sys.exit(f"the table did not scroll (first rows seen: {result['rows']})")
            p95 = frames[int(len(frames) * 0.95) - 1]
            print(f"{len(frames)} frames in {args.seconds:g} s, {result['rows']} different first rows")
            print(f"frame interval: median {statistics.median(frames):.1f} ms, 95th percentile {p95:.1f} ms, "
                  f"worst {frames[-1]:.1f} ms, over 50 ms: {sum(f > 50 for f in frames)}")
    finally:
        shutil.rmtree(root, ignore_errors=True)

if __name__ == "__main__":
    main()
