#!/usr/bin/env python3
"""Start to first paint of the sign-in form: the program against a static page of the same look
(bench/paint/signin.html) opened by a bare web view in the same engine (static_page_loader).

Run under an X server of its own, with a test build of the program (for --keyring memory and
--base-url):
    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/run_window_paint.py BINARY LOADER [--runs 7]
Both start in fresh folders, in turn, with compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1;
the loader also sets the web view's acceleration policy to never). "Painted" is the same test for
both: the first X screenshot that holds the sign-in button's green (#7ac943) over most of its area.
Prints each run, the medians and the median of the pairwise ratios."""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from shell_test import isolated_env  # noqa: E402
from webdriver import XScreen  # noqa: E402

GREEN = bytes([0x43, 0xC9, 0x7A])  # #7ac943 as the screen's BGRX bytes
# Both windows are centred on the screen and the button spans the card's width, so a strip down
# the middle holds about 200 x 40 of its pixels; the boot spinner's dots and the word mark far fewer.
STRIP = 200
ENOUGH = 3000


class Screen(XScreen):
    def green_pixels(self):
        raw, _ = self.grab((self.width - STRIP) // 2, 0, STRIP, self.height)
        return raw.count(GREEN)


def time_to_paint(screen, cmd, env, timeout):
    """Seconds from starting `cmd` to the first screenshot with the button drawn."""
    gone = time.monotonic() + timeout
    while screen.green_pixels() >= ENOUGH:  # the last run's window must be gone
        if time.monotonic() > gone:
            sys.exit("the last window is still on the screen")
        time.sleep(0.05)
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        while time.monotonic() - t0 < timeout:
            if screen.green_pixels() >= ENOUGH:
                return time.monotonic() - t0
            if proc.poll() is not None:
                sys.exit(f"{cmd[0]} ended with {proc.returncode} before painting")
            time.sleep(0.005)
        sys.exit(f"{cmd[0]} painted nothing within {timeout} s")
    finally:
        stop(proc)


def stop(proc):
    """Ends the started program and the web processes it spawned (one process group)."""
    for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, None)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.wait(wait)
            break
        except subprocess.TimeoutExpired:
            continue
    proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("loader")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    page = os.path.join(HERE, "paint", "signin.html")
    screen = Screen()
    ours, static, ratios = [], [], []
    for i in range(args.runs + 1):  # the first pair warms the caches and is not counted
        pair = []
        for cmd in ([os.path.abspath(args.binary), "--keyring", "memory", "--base-url", "http://127.0.0.1:9"],
                    [os.path.abspath(args.loader), page]):
            root = tempfile.mkdtemp(prefix="tavik-window-paint-")
            env = isolated_env(root)
            env.update(WEBKIT_DISABLE_COMPOSITING_MODE="1")
            try:
                pair.append(time_to_paint(screen, cmd, env, args.timeout))
            finally:
                shutil.rmtree(root, ignore_errors=True)
        if i == 0:
            continue
        ours.append(pair[0])
        static.append(pair[1])
        ratios.append(pair[0] / pair[1])
        print(f"run {i}: program {pair[0] * 1000:6.0f} ms   static page {pair[1] * 1000:6.0f} ms   ratio {ratios[-1]:.2f}",
              flush=True)
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"median: program {statistics.median(ours) * 1000:.0f} ms, static page {statistics.median(static) * 1000:.0f} ms, "
          f"ratio {statistics.median(ratios):.2f} (pairwise, {len(ratios)} runs); load average {load}")


if __name__ == "__main__":
    main()
