#!/usr/bin/env python3
"""Runs one test suite with a home and XDG folders of its own, made for it and removed after it,
so no suite reads or writes the runner's home (nor another suite's), whether or not the runner
has HOME set. With --display the suite also gets an X server of its own: Xvfb picks a free
display number itself (-displayfd), so suites can run side by side without racing for one, and
only holders of the suite's own cookie may connect.

    suite_env.py [--display] -- COMMAND [ARG...]

Exits with the command's status (128 + N when signal N ended it)."""
import os
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

SCREEN = "1920x1080x24"
FOLDERS = {"XDG_DATA_HOME": "data", "XDG_CONFIG_HOME": "config", "XDG_CACHE_HOME": "cache",
           "XDG_STATE_HOME": "state", "XDG_RUNTIME_DIR": "runtime"}


def write_cookie(path):
    """An X authority file holding one MIT-MAGIC-COOKIE-1 for any local display (family
    FamilyWild, no display number), so it can be written before Xvfb has chosen its number."""
    def field(data):
        return struct.pack(">H", len(data)) + data
    entry = struct.pack(">H", 0xFFFF) + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1") + field(secrets.token_bytes(16))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(entry)


def start_display(root):
    """Starts Xvfb on a display number of its choosing; returns (process, DISPLAY, XAUTHORITY)."""
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        sys.exit("suite_env: Xvfb is not installed (scripts/deps installs it)")
    auth = os.path.join(root, "Xauthority")
    write_cookie(auth)
    read, write = os.pipe()
    log = open(os.path.join(root, "xvfb.log"), "wb")
    proc = subprocess.Popen([xvfb, "-displayfd", str(write), "-screen", "0", SCREEN, "-nolisten", "tcp",
                             "-auth", auth], pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT)
    os.close(write)
    number = b""
    with os.fdopen(read, "rb") as f:
        while not number.endswith(b"\n"):
            chunk = f.read(1)
            if not chunk:
                break
            number += chunk
    log.close()
    if not number.strip().isdigit():
        proc.kill()
        proc.wait()
        with open(os.path.join(root, "xvfb.log"), errors="replace") as f:
            sys.exit(f"suite_env: Xvfb did not start: {f.read()}")
    return proc, f":{number.strip().decode()}", auth


def main(argv):
    display = False
    while argv and argv[0] != "--":
        if argv[0] == "--display":
            display = True
        else:
            sys.exit(f"suite_env: unknown option {argv[0]}")
        argv = argv[1:]
    command = argv[1:]
    if not command:
        sys.exit(__doc__)

    root = tempfile.mkdtemp(prefix="tavik-suite-")
    xvfb = None
    try:
        env = dict(os.environ, HOME=os.path.join(root, "home"))
        os.mkdir(env["HOME"], 0o700)
        for name, folder in FOLDERS.items():
            env[name] = os.path.join(root, folder)
            os.mkdir(env[name], 0o700)
        if display:
            xvfb, env["DISPLAY"], env["XAUTHORITY"] = start_display(root)
            env.pop("WAYLAND_DISPLAY", None)
        child = subprocess.Popen(command, env=env)

        def forward(sig, _frame):
            child.send_signal(sig)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, forward)
        status = child.wait()
        return 128 - status if status < 0 else status
    finally:
        if xvfb:
            xvfb.terminate()
            try:
                xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                xvfb.kill()
                xvfb.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
