#!/usr/bin/env python3
"""Start-up, which a one-shot command pays whole: the harness answering one cheap call that needs
no sign-in (`get_upload_config`) against `curl -V`, and the quality check of one generated session
through the harness against `cat` of the session's files (page cache warm for both).

    bench/run_startup.py HARNESS SESSION_WRITER [--runs 21] [--parts 2] [--frames 1800]
                         [--video-bytes 33554432]

Each run is a whole process on the same data folder (the check's history removed before each run,
so every check starts from the same state); ours and the baseline alternate. Prints the median wall
milliseconds of each and the median of the pair ratios."""

import argparse, json, os, shutil, statistics, subprocess, tempfile, time


def wall(cmd, stdin_path, env):
    with open(stdin_path, "rb") as stdin:
        t0 = time.monotonic()
        subprocess.run(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
        return time.monotonic() - t0


def compare(label, ours, baseline, call, runs, history, env):
    pairs = []
    for i in range(runs + 1):
        if os.path.exists(history):
            os.remove(history)
        a = wall(ours, call, env)
        b = wall(baseline, os.devnull, env)
        if i:  # the first pair warms the page cache
            pairs.append((a, b))
    row = {"compare": label, "ours_ms": round(statistics.median(a for a, _ in pairs) * 1e3, 1),
           "baseline_ms": round(statistics.median(b for _, b in pairs) * 1e3, 1),
           "ratio": round(statistics.median(a / b for a, b in pairs), 2)}
    print(json.dumps(row), flush=True)
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness")
    ap.add_argument("writer")
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--parts", type=int, default=2)
    ap.add_argument("--frames", type=int, default=1800)
    ap.add_argument("--video-bytes", type=int, default=32 * 1024 * 1024)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tavik-startup-bench.")
    try:
        data = os.path.join(work, "data")
        history = os.path.join(data, "com.tavik.desktop.tool.test", "qc-history.json")
        env = dict(os.environ, XDG_DATA_HOME=data)
        session = os.path.join(work, "drive", "KSX_SN0001")
        subprocess.run([args.writer, session, str(args.parts), str(args.frames), str(args.video_bytes)], check=True)
        files = sorted(os.path.join(d, f) for d, _, names in os.walk(session) for f in names)

        calls = {}
        for name, cmd, cmd_args in (("config", "get_upload_config", {}),
                                    ("check", "run_quality_check", {"path": os.path.dirname(session)})):
            calls[name] = os.path.join(work, name + ".json")
            with open(calls[name], "w") as f:
                f.write(json.dumps({"id": 1, "cmd": cmd, "args": cmd_args}) + "\n")

        # Both calls must be answered, the session must pass: otherwise the figures time an error.
        for name in calls:
            with open(calls[name], "rb") as stdin:
                out = subprocess.run([args.harness], stdin=stdin, capture_output=True, env=env, check=True).stdout
            answer = json.loads(out.splitlines()[-1])
            assert "ok" in answer, answer
            if name == "check":
                assert answer["ok"]["uploadableSessions"] == 1, answer

        total = sum(os.path.getsize(f) for f in files)
        print(json.dumps({"session_files": len(files), "session_MiB": round(total / 2**20, 1)}), flush=True)
        compare("get_upload_config vs curl -V", [args.harness], ["curl", "-V"], calls["config"], args.runs, history, env)
        compare("run_quality_check vs cat", [args.harness], ["cat", *files], calls["check"], args.runs, history, env)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
