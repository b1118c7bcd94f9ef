#!/usr/bin/env python3
"""The window's memory at idle: signs in against the stand-in backend, opens the Devices screen,
waits, and prints the proportional set size (PSS, from /proc/PID/smaps_rollup) of the program and
of each of its web processes, and their sum, sampled several times.

Run under an X server of its own, with a test build of the program (it needs --automation):
    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/run_window_memory.py BINARY
A Release test build measures what an operator's machine sees; a sanitizer build adds its shadow
memory to every figure."""
import argparse
import contextlib
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from page_test import StandIn  # noqa: E402
from shell_test import isolated_env  # noqa: E402
from webdriver import WebDriver  # noqa: E402


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    out = []
    for c in children(pid):
        out.append(c)
        out += descendants(c)
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


@contextlib.contextmanager
def signed_in(binary, root, extra_args=(), ready="devices-screen"):
    """Starts the program against a stand-in backend in its own folders under `root` and signs in;
    yields (driver, session). `extra_args` may be a function of the stand-in giving the arguments
    (for those that name its ports). Afterwards prints the load average and closes everything."""
    env = isolated_env(root)
    env.update(LANG="en_US.UTF-8")
    standin = StandIn(root)
    driver = WebDriver(env=env, log_path=os.path.join(root, "program.log"))
    try:
        if callable(extra_args):
            extra_args = extra_args(standin)
        session = driver.new_session(os.path.abspath(binary),
                                     ["--automation", "--keyring", "memory", "--base-url", standin.backend, *extra_args])
        session.wait_for("return !!document.querySelector('[data-testid=signin-form]')", timeout=60)
        session.type_into("#username", "operator", replace=True)
        session.type_into("#password", "operator-pass", replace=True)
        session.click("[data-testid=signin-submit]")
        session.wait_for(f"return !!document.querySelector('[data-testid={ready}]')", timeout=60)
        yield driver, session
        with open("/proc/loadavg") as f:
            print(f"load average: {f.read().split()[0]}")
        session.close_window()
        session.delete()
    finally:
        driver.close()
        standin.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--idle", type=float, default=20, help="seconds at idle before the first sample")
    ap.add_argument("--samples", type=int, default=5)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="tavik-window-memory-")
    try:
        with signed_in(args.binary, root) as (driver, _):
            time.sleep(args.idle)
            # Everything the driver started, except the driver itself: the program and the web
            # processes it spawned.
            pids = descendants(driver.proc.pid)
            totals = []
            for i in range(args.samples):
                per = {p: pss_kib(p) for p in pids}
                totals.append(sum(per.values()))
                if i == 0:
                    for p, kib in sorted(per.items(), key=lambda x: -x[1]):
                        print(f"{name(p):24} {kib / 1024:8.1f} MiB")
                time.sleep(2)
            print(f"{'total PSS':24} {sum(totals) / len(totals) / 1024:8.1f} MiB "
                  f"(mean of {len(totals)}; min {min(totals) / 1024:.1f}, max {max(totals) / 1024:.1f})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
