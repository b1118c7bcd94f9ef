#!/usr/bin/env python3
"""The Uploads screen over a long day: signs in against the stand-in backend and object store,
opens the Uploads screen (or the one given) and runs 200 small uploads in batches of 25 (started
from the page as the submit pipeline starts them, four tasks transferring at once against a slow
store so that each sends progress for a while). After each batch it prints the web process's CPU time (user + system,
/proc/PID/stat) spent on that batch and its resident set size; before the first batch and after
the last it lets the window idle and prints the PSS of the program and of its web process.

Run under an X server of its own, with a test build of the program (it needs --automation):
    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/run_window_uploads.py BINARY
The web process runs the same page whatever the build; a sanitizer build adds its shadow memory
to the program's own figures."""
import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run_window_memory import descendants, name, pss_kib, signed_in  # noqa: E402

CONFIG = {"multipart_threshold": 16777216, "chunk_size": 8388608, "part_concurrency": 4,
          "file_concurrency": 2, "max_retries": 0, "max_concurrent_tasks": 4}
TICK = os.sysconf("SC_CLK_TCK")
FINISHED = ("completed", "partiallyFailed", "failed", "cancelled")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def invoke(session, command, args=None):
    answer = session.execute_async("""
        const [command, args, done] = arguments;
        window.__TAVIK__.invoke(command, args).then((ok) => done({ ok }), (err) => done({ err }));
    """, command, args or {})
    if "ok" not in answer:
        raise RuntimeError(f"{command}: {answer}")
    return answer["ok"]


def statuses(session, ids):
    """Task id -> status, as get_upload_task gives it."""
    return session.execute_async("""
        const [ids, done] = arguments;
        Promise.all(ids.map((taskId) => window.__TAVIK__.invoke('get_upload_task', { taskId })))
            .then((tasks) => done(Object.fromEntries(tasks.map((t) => [t.id, t.status]))), (err) => done({ err }));
    """, ids)


def idle_pss(pids, seconds, samples=3):
    time.sleep(seconds)
    out = {}
    for p in pids:
        values = []
        for _ in range(samples):
            values.append(pss_kib(p))
            time.sleep(1)
        out[p] = sum(values) / len(values)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--uploads", type=int, default=200)
    ap.add_argument("--batch", type=int, default=25)
    ap.add_argument("--files", type=int, default=4, help="files per upload")
    ap.add_argument("--size", type=int, default=48 * 1024, help="bytes per file")
    ap.add_argument("--store-bps", type=int, default=64 * 1024, help="the store reads each body no faster")
    ap.add_argument("--idle", type=float, default=15, help="seconds at idle before each memory sample")
    ap.add_argument("--timeout", type=float, default=900, help="seconds a batch may take")
    ap.add_argument("--screen", default="uploads", help="the screen open meanwhile (devices: the control run)")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="tavik-window-uploads-")
    drive = os.path.join(root, "drive")

    def store_args(standin):
        ports = standin.ports
        standin.control("POST", "/__control/store/config", {"slow_read_bps": args.store_bps})
        return ["--ca-file", ports["ca_file"], "--connect-to", f":443:127.0.0.1:{ports['store_port']}"]

    try:
        with signed_in(args.binary, root, store_args) as (driver, session):
            invoke(session, "set_upload_config", {"config": CONFIG})
            session.execute(f"location.hash = '#/{args.screen}'")
            session.wait_for(f"return !!document.querySelector('[data-testid={args.screen}-screen]')", timeout=60)
            pids = descendants(driver.proc.pid)
            web = [p for p in pids if name(p).startswith("WebKitWebProces")]
            if len(web) != 1:
                raise RuntimeError(f"expected one web process, found {[(p, name(p)) for p in pids]}")
            web = web[0]
            others = [p for p in pids if p != web]

            before = idle_pss(pids, args.idle)
            line = b"1767225600.000000,0.125,-9.81,0.5\n"
            body = (b"ts,ax,ay,az\n" + line * (args.size // len(line) + 1))[:args.size]
            print(f"{'uploads':>8} {'wall s':>7} {'web CPU s':>9} {'CPU/upload':>10} {'web RSS MiB':>11}")
            done, failed, rows = 0, 0, []
            while done < args.uploads:
                n = min(args.batch, args.uploads - done)
                cpu0, t0 = cpu_seconds(web), time.monotonic()
                ids = []
                for i in range(done, done + n):
                    inputs = []
                    for j in range(args.files):
                        path = os.path.join(drive, f"u{i:04d}", f"f{j}.csv")
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                        with open(path, "wb") as f:
                            f.write(body)
                        inputs.append({"path": path, "relativeKey": f"u{i:04d}/f{j}.csv"})
                    ids.append(invoke(session, "start_upload", {"request": {
                        "files": inputs, "basePath": drive, "prefix": "bench",
                        "skipExisting": False, "deleteAfterUpload": False}}))
                # A batch ends when each of its tasks has finished, asked of the native side from
                # the page (a constant cost per poll, whatever the list holds).
                deadline = time.monotonic() + args.timeout
                left = ids
                while left:
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"{len(left)} uploads of the batch did not finish")
                    time.sleep(1)
                    states = statuses(session, left)
                    left = [i for i in left if states[i] not in FINISHED]
                failed += sum(1 for s in statuses(session, ids).values() if s != "completed")
                done += n
                cpu, wall = cpu_seconds(web) - cpu0, time.monotonic() - t0
                rows.append((cpu / n, rss_kib(web)))
                print(f"{done:8} {wall:7.1f} {cpu:9.2f} {cpu / n * 1000:8.0f}ms {rss_kib(web) / 1024:11.1f}", flush=True)

            cards = session.execute("return document.querySelectorAll('.upload-list > *').length")
            if args.screen == "uploads":
                # Cards far from view are stand-ins: the last one is drawn once scrolled to.
                session.execute("document.querySelector('.upload-list').lastElementChild.scrollIntoView()")
                session.wait_for("const last = document.querySelector('.upload-list').lastElementChild; "
                                 "return last.matches('[data-testid=upload-card]') "
                                 "|| !!last.querySelector('[data-testid=upload-card]')", timeout=30)
                drawn = session.execute("return document.querySelectorAll('[data-testid=upload-card]').length")
                print(f"cards drawn with the end of the list in view: {drawn}")
                session.execute("document.querySelector('.upload-list').firstElementChild.scrollIntoView()")
            after = idle_pss(pids, args.idle)
            print(f"tasks listed at the end: {cards}; uploads not completed: {failed}")
            print(f"last batch / first batch: CPU per upload {rows[-1][0] / rows[0][0]:.2f}x, "
                  f"web RSS {rows[-1][1] / rows[0][1]:.2f}x")
            for p in [web, *others]:
                print(f"{name(p):24} idle PSS before {before[p] / 1024:7.1f} MiB, after {after[p] / 1024:7.1f} MiB "
                      f"({after[p] / before[p]:.2f}x)")
            total_b, total_a = sum(before.values()), sum(after.values())
            print(f"{'all processes':24} idle PSS before {total_b / 1024:7.1f} MiB, after {total_a / 1024:7.1f} MiB "
                  f"({total_a / total_b:.2f}x)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
