#!/usr/bin/env python3
"""Upload throughput: the harness uploading from tmpfs with the default settings to a local nginx
TLS sink that answers the store's operations without keeping the bytes, against curl sending the
same bytes with the same parallelism and part sizes to the same sink.

    bench/run_upload.py HARNESS [--big N_BYTES] [--big-count 4] [--small N_BYTES] [--small-count 200]
                                [--rss-sizes 1073741824,4294967296] [--idle-tasks 40]
                                [--idle-file-size 33554432] [--idle-wait 15] [--alone-file-size 1073741824]
                                [--small-tasks 400]
                                [--small-task-size 49152] [--curl-head]

The stand-in backend issues the session and credentials (its store is not used: its verifier is
for correctness, not speed). Prints MB/s, the ratio to curl, CPU seconds per GiB (ours, curl, and
`openssl dgst -sha256` over the same files: the payload hash that the signature needs and curl
does not compute) and peak RSS; first, the peak RSS of
uploading one sparse file of each of the --rss-sizes (flat: the same for 1 GiB and 4 GiB); then
the harness's RSS and thread count at idle after --idle-tasks uploads of 4 files of
--idle-file-size (multipart), one after another in one process, measured --idle-wait seconds
after the last ended (idle workers leave after 10 s), with its peak against that of one task of
4 sparse files of --alone-file-size alone; then its RSS at idle before and after --small-tasks uploads of 4 files of
--small-task-size, one after another in one process. curl runs as separate processes with our
parallelism: three files at a time, each file's parts shared among four processes; files of one
request shared among three processes. With --curl-head, the files of one request are also sent by
curl a second time with the per-file request ours makes after each PUT: a HEAD of that object
right after its PUT, in the same curl process (so over the same connection); both baselines and
both ratios are printed, in the order ours, curl, curl with the HEADs."""

import argparse, json, os, resource, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CHUNK = 8 * 1024 * 1024
THRESHOLD = 16 * 1024 * 1024
PART_CONC, FILE_CONC = 4, 3

NGINX_CONF = """
worker_processes 2;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_max_body_size 0;
  client_body_buffer_size 1m;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy; fastcgi_temp_path {dir}/fcgi; uwsgi_temp_path {dir}/uwsgi; scgi_temp_path {dir}/scgi;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    # HEAD answers the object's length from a sparse file of that size under the key.
    root {sizes};
    location / {{
      if ($request_method = PUT) {{ add_header ETag '"bench"' always; return 200; }}
      if ($args ~ "uploads") {{ return 200 '{{"UploadId":"bench-upload"}}'; }}
      if ($request_method = POST) {{ return 200 '{{}}'; }}
      if ($request_method = DELETE) {{ return 204; }}
    }}
  }}
}}
"""


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def child_usage(cmd, **kw):
    """Runs cmd; returns (seconds wall, cpu seconds, max rss KiB) of it and its children."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, **kw)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, after.ru_maxrss


def make_files(folder, size, count):
    os.makedirs(folder, exist_ok=True)
    block = os.urandom(1024 * 1024)
    head = b"\0\0\0\x18ftypisom"
    paths = []
    for i in range(count):
        p = os.path.join(folder, f"f{i}.mp4")
        with open(p, "wb") as f:
            left = size
            f.write(head)
            left -= len(head)
            while left > 0:
                f.write(block[: min(left, len(block))])
                left -= min(left, len(block))
        paths.append(p)
    return paths


def make_sparse(folder, size):
    """One file of `size` bytes that takes no memory on tmpfs: the header the screen expects, then a hole."""
    os.makedirs(folder, exist_ok=True)
    p = os.path.join(folder, f"sparse-{size}.mp4")
    with open(p, "wb") as f:
        f.write(b"\0\0\0\x18ftypisom")
        f.truncate(size)
    return p


def _driver(harness, ports, connect, data, paths, base, name, body):
    """Writes request.json and a driver script `name` in `data`: it starts the harness, logs in and
    defines `send` and `wait_final(done)`, then runs `body`. Returns the script's path."""
    script = os.path.join(data, name)
    req_file = os.path.join(data, "request.json")
    with open(req_file, "w") as f:
        json.dump({"files": [{"path": p} for p in paths], "basePath": base}, f)
    with open(script, "w") as f:
        f.write(f"""
import json, subprocess, sys, time
h = subprocess.Popen({[harness, "--base-url", ports["backend"], "--ca-file", ports["ca_file"], "--connect-to", connect, "--keyring", "memory"]!r},
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                     env=dict(__import__("os").environ, XDG_DATA_HOME={data!r}))
def send(i, cmd, args):
    h.stdin.write(json.dumps({{"id": i, "cmd": cmd, "args": args}}) + "\\n"); h.stdin.flush()
def request():
    return json.load(open({req_file!r}))
def wait_final(done):
    # A task reports its final status more than once (end of transfer, after its reports): an
    # event of a task already in `done` is a leftover, not the end of the one now running.
    for line in h.stdout:
        j = json.loads(line)
        if "err" in j: sys.exit("harness refused: " + line)
        p = j.get("payload") or {{}}
        if j.get("event") == "upload://progress" and p.get("status") not in ("pending", "running", "paused"):
            if p.get("taskId") in done: continue
            if p["status"] != "completed": sys.exit("upload ended " + p["status"] + ": " + line[:2000])
            done.add(p.get("taskId"))
            return
send(1, "login", {{"req": {{"username": "operator", "password": "operator-pass"}}}})
for line in h.stdout:
    if json.loads(line).get("id") == 1: break
""" + body)
    return script


def harness_run(harness, ports, connect, data, paths, base):
    """One harness process: login, start_upload, wait for the final progress event."""
    script = _driver(harness, ports, connect, data, paths, base, "drive.py", """
send(2, "start_upload", {"request": request()})
wait_final(set())
# The harness keeps writing events until it exits: read them to the end, or a full pipe blocks it.
h.stdin.close()
for _ in h.stdout: pass
h.wait()
""")
    t0 = time.monotonic()
    subprocess.run([sys.executable, script], check=True)
    return time.monotonic() - t0


def idle_run(harness, ports, connect, data, paths, base, tasks, wait, wait_before=0):
    """One harness process: login, `tasks` uploads of `paths` one after another (each started on
    the previous one's final event), then its VmRSS (KiB) and thread count once idle, and its peak
    (VmHWM) over the whole run. With `wait_before`, also its VmRSS at idle before the uploads."""
    out_file = os.path.join(data, "idle.json")
    script = _driver(harness, ports, connect, data, paths, base, "idle.py", f"""
def status():
    out = {{}}
    for line in open(f"/proc/{{h.pid}}/status"):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "VmHWM", "Threads"): out[k] = int(v.split()[0])
    return out
peak = 0
done = set()
time.sleep({wait_before})
before = status()["VmRSS"]
for t in range({tasks}):
    send(100 + t, "start_upload", {{"request": request()}})
    wait_final(done)
    peak = max(peak, status()["VmRSS"])
# Events written after the final one (cleanup, reports) are read while we wait.
import threading
threading.Thread(target=lambda: [None for _ in h.stdout], daemon=True).start()
time.sleep({wait})
idle = status()
json.dump({{"idle_rss_kib": idle["VmRSS"], "threads": idle["Threads"], "peak_seen_kib": peak,
           "peak_kib": idle["VmHWM"], "before_rss_kib": before}}, open({out_file!r}, "w"))
h.stdin.close()
h.wait()
""")
    subprocess.run([sys.executable, script], check=True)
    return json.load(open(out_file))


def curl_processes(requests_by_file, per_file, ca_file, connect, work, label, strip_first_next=False):
    """curl as separate processes with our parallelism: FILE_CONC files at a time, each file's
    requests (config lines) shared among `per_file` processes running at once; with `per_file`
    None (files of one request), FILE_CONC processes share all the files round-robin, each over
    its own connection. Wall time and the processes' CPU together."""
    import threading

    def run(cfgs):
        procs = [subprocess.Popen(["curl", "-sS", "--no-progress-meter", "--fail", "--cacert", ca_file, "--connect-to",
                                   connect, "-K", cfg]) for cfg in cfgs]
        return all(p.wait() == 0 for p in procs)

    def write(name, groups):
        cfg = os.path.join(work, name)
        text = "".join("".join(g) for g in groups)
        if strip_first_next and text.startswith("next\n"):
            text = text[len("next\n"):]
        with open(cfg, "w") as f:
            f.write(text)
        return cfg

    if per_file is None:
        flat = [g for reqs in requests_by_file for g in reqs]
        jobs = [[write(f"curl-{label}-{n}.cfg", flat[n::FILE_CONC]) for n in range(min(FILE_CONC, len(flat)))]]
        lanes = 1
    else:
        jobs = [[write(f"curl-{label}-{i}-{n}.cfg", reqs[n::per_file]) for n in range(min(per_file, len(reqs)))]
                for i, reqs in enumerate(requests_by_file)]
        lanes = FILE_CONC
    failed = []
    queue = list(reversed(jobs))
    lock = threading.Lock()

    def lane():
        while True:
            with lock:
                if not queue:
                    return
                cfgs = queue.pop()
            if not run(cfgs):
                failed.append(cfgs)

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    threads = [threading.Thread(target=lane) for _ in range(lanes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if failed:
        sys.exit("curl failed")
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness")
    ap.add_argument("--big", type=int, default=1024 * 1024 * 1024)
    ap.add_argument("--big-count", type=int, default=4)
    ap.add_argument("--small", type=int, default=4 * 1024 * 1024)
    ap.add_argument("--small-count", type=int, default=200)
    ap.add_argument("--tmp", default="/dev/shm")
    ap.add_argument("--rss-sizes", type=lambda t: [int(x) for x in t.split(",") if x],
                    default=[2**30, 4 * 2**30], help="comma-separated sizes of the single files whose peak RSS is compared")
    ap.add_argument("--idle-tasks", type=int, default=40, help="uploads of 4 files before the idle RSS is read")
    ap.add_argument("--idle-file-size", type=int, default=32 * 2**20)
    ap.add_argument("--idle-wait", type=float, default=15.0, help="seconds from the last upload to the reading")
    ap.add_argument("--alone-file-size", type=int, default=1024 * 2**20, help="files of the one task the peak is compared with")
    ap.add_argument("--small-tasks", type=int, default=400, help="small uploads of 4 files in one run, idle RSS before and after")
    ap.add_argument("--small-task-size", type=int, default=48 * 1024)
    ap.add_argument("--curl-head", action="store_true",
                    help="also time curl sending each single-PUT file's PUT then a HEAD of it, as ours does")
    args = ap.parse_args()
    if not shutil.which("nginx") and not os.path.exists("/usr/sbin/nginx"):
        sys.exit("nginx is not installed (scripts/deps installs nginx-light)")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"

    work = tempfile.mkdtemp(prefix="tavik-upload-bench-", dir=args.tmp)
    os.chmod(work, 0o755)  # nginx's workers read the size files as another user
    procs = []
    try:
        st = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/fakes/standin.py"), "--state-dir",
                               os.path.join(work, "standin")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(st)
        ports = json.loads(st.stdout.readline())
        tls = os.path.dirname(ports["ca_file"])
        port = free_port()
        ngx = os.path.join(work, "nginx")
        sizes = os.path.join(ngx, "sizes")
        for d in ("body", "proxy", "fcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(ngx, d), exist_ok=True)
        os.makedirs(sizes, exist_ok=True)
        with open(os.path.join(ngx, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=ngx, port=port, cert=os.path.join(tls, "server.pem"),
                                      key=os.path.join(tls, "server.key"), sizes=sizes))
        ng = subprocess.Popen([nginx, "-c", os.path.join(ngx, "nginx.conf"), "-e", os.path.join(ngx, "nginx-error.log")])
        procs.append(ng)
        time.sleep(0.5)
        connect = f":443:127.0.0.1:{port}"
        host = f"tavik-test-bucket.{ports['endpoint']}"

        def timed_run(label, data, paths):
            """The harness under /usr/bin/time for its own CPU and peak RSS."""
            wrapper = os.path.join(work, "harness-timed")
            timing = os.path.join(work, f"time-{label}.txt")
            with open(wrapper, "w") as f:
                f.write(f"#!/bin/sh\nexec /usr/bin/time -f '%e %U %S %M' -o {timing} {args.harness} \"$@\"\n")
            os.chmod(wrapper, 0o755)
            wall = harness_run(wrapper, ports, connect, data, paths, os.path.join(work, "src"))
            _, user, sys_, rss = open(timing).read().split()[-4:]
            return {"wall": wall, "cpu": float(user) + float(sys_), "rss_kib": int(rss)}

        results = []
        # Peak RSS against file size: one sparse file at a time, each in a fresh harness.
        rss_rows = []
        for size in args.rss_sizes:
            label = f"rss-{size}"
            src = os.path.join(work, "src", label)
            path = make_sparse(src, size)
            key = os.path.join(sizes, "raw", label, os.path.basename(path))
            os.makedirs(os.path.dirname(key), exist_ok=True)
            with open(key, "wb") as f:
                f.truncate(size)
            data = os.path.join(work, "data-" + label)
            os.makedirs(data, exist_ok=True)
            run = timed_run(label, data, [path])
            rss_rows.append({"file_MiB": size // 2**20, "ours_peak_rss_MiB": round(run["rss_kib"] / 1024, 1),
                             "ours_MBps": round(size / run["wall"] / 1e6, 1)})
            print(json.dumps(rss_rows[-1]), flush=True)
            shutil.rmtree(src, ignore_errors=True)
        if len(rss_rows) > 1:
            first, last = rss_rows[0]["ours_peak_rss_MiB"], rss_rows[-1]["ours_peak_rss_MiB"]
            print(json.dumps({"rss_growth_MiB": round(last - first, 1), "rss_ratio": round(last / first, 2)}), flush=True)

        def repeated(label, size, tasks, wait_before=0, sparse=False):
            """`tasks` uploads of 4 files of `size` one after another in one fresh harness."""
            src = os.path.join(work, "src", label)
            paths = [make_sparse(os.path.join(src, str(i)), size) for i in range(4)] if sparse else make_files(src, size, 4)
            for p in paths:
                key = os.path.join(sizes, "raw", os.path.relpath(p, os.path.join(work, "src")))
                os.makedirs(os.path.dirname(key), exist_ok=True)
                with open(key, "wb") as f:
                    f.truncate(size)
            data = os.path.join(work, "data-" + label)
            os.makedirs(data, exist_ok=True)
            try:
                return idle_run(args.harness, ports, connect, data, paths, os.path.join(work, "src"), tasks,
                                args.idle_wait, wait_before)
            finally:
                shutil.rmtree(src, ignore_errors=True)

        def mib(kib):
            return round(kib / 1024, 1)

        if args.idle_tasks:
            # Tasks back to back (each started on the previous one's final event) against one task
            # alone that holds every buffer the settings allow for long enough to be seen: four
            # sparse files of --alone-file-size. (How many buffers one short task holds at once
            # varies from run to run; over forty of them the most is reached.)
            alone = repeated("alone", args.alone_file_size, 1, sparse=True)
            idle = repeated("idle", args.idle_file_size, args.idle_tasks)
            print(json.dumps({"idle_after": f"{args.idle_tasks} x (4 x {args.idle_file_size / 2**20:g} MiB)",
                              "idle_rss_MiB": mib(idle["idle_rss_kib"]), "threads": idle["threads"],
                              "peak_seen_MiB": mib(idle["peak_seen_kib"]), "peak_MiB": mib(idle["peak_kib"]),
                              f"one_task_of_4_x_{args.alone_file_size / 2**20:g}_MiB_peak_MiB": mib(alone["peak_kib"]),
                              "peak_ratio": round(idle["peak_kib"] / alone["peak_kib"], 2)}), flush=True)

        if args.small_tasks:
            # Many small uploads in one run: idle before and after them.
            small = repeated("many-small", args.small_task_size, args.small_tasks, args.idle_wait)
            print(json.dumps({"idle_after": f"{args.small_tasks} x (4 x {args.small_task_size / 1024:g} KiB)",
                              "idle_before_MiB": mib(small["before_rss_kib"]), "idle_rss_MiB": mib(small["idle_rss_kib"]),
                              "peak_MiB": mib(small["peak_kib"]), "threads": small["threads"]}), flush=True)

        for label, size, count in (("big", args.big, args.big_count), ("small", args.small, args.small_count)):
            if count == 0:
                continue
            src = os.path.join(work, "src", label)
            paths = make_files(src, size, count)
            # The sink's HEAD answers: sparse files of the right size under each key.
            for p in paths:
                key = os.path.join(sizes, "raw", label, os.path.basename(p))
                os.makedirs(os.path.dirname(key), exist_ok=True)
                with open(key, "wb") as f:
                    f.truncate(size)
            total = size * count
            data = os.path.join(work, "data-" + label)
            os.makedirs(data, exist_ok=True)

            ours = timed_run(label, data, paths)

            # curl: the same bytes, the same part sizes, the same parallelism
            requests = []
            for p in paths:
                reqs = []
                if size >= THRESHOLD:
                    for i, off in enumerate(range(0, size, CHUNK)):
                        part = os.path.join(work, "parts", label, f"{os.path.basename(p)}.{i}")
                        os.makedirs(os.path.dirname(part), exist_ok=True)
                        if not os.path.exists(part):
                            with open(p, "rb") as src_f, open(part, "wb") as dst:
                                src_f.seek(off)
                                dst.write(src_f.read(CHUNK))
                        reqs.append([f'url = "https://{host}/raw/{label}/{os.path.basename(p)}?partNumber={i+1}&uploadId=x"\n',
                                     f'upload-file = "{part}"\n', 'output = "/dev/null"\n'])
                else:
                    reqs.append([f'url = "https://{host}/raw/{label}/{os.path.basename(p)}"\n',
                                 f'upload-file = "{p}"\n', 'output = "/dev/null"\n'])
                requests.append(reqs)
            wall_c, cpu_c = curl_processes(requests, PART_CONC if size >= THRESHOLD else None, ports["ca_file"], connect,
                                           work, label)
            head = None
            if args.curl_head and size < THRESHOLD:
                # `next` starts a fresh set of options in the same process, so each request names the
                # CA and the address again; the connection stays in the process's pool between them.
                common = [f'cacert = "{ports["ca_file"]}"\n', f'connect-to = "{connect}"\n', "fail\n"]
                with_head = [["next\n", *common, *reqs[0], "next\n", *common, reqs[0][0], "head\n", 'output = "/dev/null"\n']
                             for reqs in requests]
                # The first request of each config needs no leading `next`.
                head = curl_processes([[g] for g in with_head], None, ports["ca_file"], connect, work, label + "-head",
                                      strip_first_next=True)
            shutil.rmtree(os.path.join(work, "parts"), ignore_errors=True)
            # The payload's SHA-256, which the signature needs and curl does not compute.
            _, cpu_h, _ = child_usage(["openssl", "dgst", "-sha256", *paths], stdout=subprocess.DEVNULL)
            gib = total / 2**30
            row = {"set": f"{count} x {size // 2**20} MiB",
                   "ours_MBps": round(total / ours["wall"] / 1e6, 1), "curl_MBps": round(total / wall_c / 1e6, 1),
                   "ratio": round((total / ours["wall"]) / (total / wall_c), 2),
                   **({"curl_head_MBps": round(total / head[0] / 1e6, 1),
                       "ratio_head": round((total / ours["wall"]) / (total / head[0]), 2),
                       "curl_head_cpu_s_per_GiB": round(head[1] / (total / 2**30), 2)} if head else {}),
                   "ours_cpu_s_per_GiB": round(ours["cpu"] / gib, 2), "curl_cpu_s_per_GiB": round(cpu_c / gib, 2),
                   "sha256_cpu_s_per_GiB": round(cpu_h / gib, 2), "cpu_vs_curl_plus_sha256": round(ours["cpu"] / (cpu_c + cpu_h), 2),
                   "ours_peak_rss_MiB": round(ours["rss_kib"] / 1024, 1)}
            results.append(row)
            print(json.dumps(row), flush=True)
            shutil.rmtree(src, ignore_errors=True)
        return results
    finally:
        for p in reversed(procs):
            try:
                if p.stdin:
                    p.stdin.close()
                p.terminate()
                p.wait(5)
            except Exception:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
