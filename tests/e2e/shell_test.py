#!/usr/bin/env python3
"""The desktop program's real window under X, driven through WebKitWebDriver: the window, the
embedded page, the command channel, events, page services, native script dialogs, links handed to
the desktop, logging, the page's storage, and start-up failures.

Needs a display (run under `xvfb-run -a -s "-screen 0 1920x1080x24"`), WebKitWebDriver, a C
compiler (TAVIK_CC, default cc), and TAVIK_DESKTOP_BINARY pointing at a test build of
tavik-desktop-tool. A screenshot of the window goes to TAVIK_E2E_ARTIFACTS (default: a temporary
folder)."""
import contextlib
import ctypes
import datetime
import os
import platform
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import PageCrashed, WebDriver  # noqa: E402

BINARY = os.environ.get("TAVIK_DESKTOP_BINARY", "")
ARTIFACTS = os.environ.get("TAVIK_E2E_ARTIFACTS") or tempfile.mkdtemp(prefix="tavik-e2e-")
WINDOW_TITLE = "Tavik Desktop Tool Test (QA)"
PRODUCT_NAME = "Tavik Desktop Tool Test"
# The test build keeps the refresh token in memory: no Secret Service is needed or touched.
PROGRAM_ARGS = ["--automation", "--keyring", "memory"]
# WebDriver key codes.
CTRL, SHIFT, ALT, META = "\ue009", "\ue008", "\ue00a", "\ue03d"

# Settles a promise into {ok: value} or {err: failure} through WebDriver's async callback.
SETTLE = """
const done = arguments[arguments.length - 1];
Promise.resolve().then(() => %s).then((ok) => done({ ok: ok === undefined ? null : ok }), (err) => done({ err }));
"""


def isolated_env(root):
    """The program's folders (XDG data, cache, config, runtime) inside `root`."""
    env = dict(os.environ)
    for name in ("data", "cache", "config", "runtime"):
        os.makedirs(os.path.join(root, name), mode=0o700, exist_ok=True)
    env.update(XDG_DATA_HOME=os.path.join(root, "data"), XDG_CACHE_HOME=os.path.join(root, "cache"),
               XDG_CONFIG_HOME=os.path.join(root, "config"), XDG_RUNTIME_DIR=os.path.join(root, "runtime"),
               HOME=root, NO_AT_BRIDGE="1")
    return env


def install_url_recorder(env, root):
    """Makes a recorder the desktop's default handler for http(s), mailto and tel addresses;
    returns the file to which it appends each address it is handed, one a line."""
    record = os.path.join(root, "opened.txt")
    script = os.path.join(root, "record-url")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    os.chmod(script, 0o755)
    schemes = ("http", "https", "mailto", "tel")
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "tavik-url-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=URL recorder\nNoDisplay=true\n"
                f"Exec={script} %u\nMimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"x-scheme-handler/{s}=tavik-url-recorder.desktop\n" for s in schemes))
    return record


def recorded_urls(record):
    try:
        with open(record) as f:
            return set(f.read().split())
    except FileNotFoundError:
        return set()


def press_key_over(title, key):
    """Presses `key` (an X keysym name) with the pointer over the window titled `title`, as an
    operator would; without a window manager the keyboard follows the pointer."""
    info = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True, check=True).stdout
    x, y, w, h = (int(re.search(label + r":\s+(-?\d+)", info)[1])
                  for label in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
    x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    try:
        xtst.XTestFakeMotionEvent(display, -1, x + w // 2, y + h // 2, 0)
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(key.encode()))
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def wait_until(predicate, timeout=10, interval=0.1):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


def os_release_version():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("VERSION_ID="):
                    return line[len("VERSION_ID="):].strip().strip("\"'")
    except OSError:
        pass
    return platform.release()


def program_pids(data_home):
    """Processes of the program started with this XDG data folder."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != os.path.realpath(BINARY):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"XDG_DATA_HOME={data_home}".encode() in f.read().split(b"\0"):
                    pids.append(int(pid))
        except OSError:
            continue
    return pids


def png_colours(path, limit=8):
    """How many distinct pixels (up to `limit`) a PNG from the screenshot has."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height, bpp = 8, b"", 0, 0, 4
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if tag == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            bpp = {2: 3, 6: 4}[ctype] * depth // 8
        elif tag == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, prev, seen = zlib.decompress(idat), width * bpp, bytearray(width * bpp), set()
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1: line[i] = (line[i] + a) & 0xFF
            elif kind == 2: line[i] = (line[i] + b) & 0xFF
            elif kind == 3: line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        prev = line
        for x in range(0, stride, bpp * 7):
            seen.add(bytes(line[x:x + bpp]))
            if len(seen) >= limit:
                return len(seen)
    return len(seen)


@contextlib.contextmanager
def driver_in_own_folders(prefix, log_name, **env_changes):
    """A WebDriver whose programs have their own folders in a fresh temporary root; yields it and
    their environment (`env_changes` on top; None removes a variable). Both go afterwards."""
    root = tempfile.mkdtemp(prefix=prefix)
    env = {**isolated_env(root), **env_changes}
    env = {k: v for k, v in env.items() if v is not None}
    driver = WebDriver(env=env, log_path=os.path.join(ARTIFACTS, log_name))
    try:
        yield driver, env
    finally:
        driver.close()
        shutil.rmtree(root, ignore_errors=True)


def painted_screenshot(session, path, timeout=10):
    """Takes a screenshot once the page has painted something (or `timeout` seconds have
    passed); how many distinct colours it has (up to 8)."""
    deadline = time.monotonic() + timeout
    while True:
        session.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")
        session.screenshot(path)
        colours = png_colours(path)
        if colours > 2 or time.monotonic() > deadline:
            return colours
        time.sleep(0.3)


class ShellTest(unittest.TestCase):
    """One program, one window, for the checks that do not restart it."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavik-shell-")
        cls.env = isolated_env(cls.root)
        # A local offset of +05:30, so log stamps in local time stand apart from UTC.
        cls.env["TZ"] = "TAV-5:30"
        cls.opened = install_url_recorder(cls.env, cls.root)
        cls.stdout_path = os.path.join(ARTIFACTS, "shell-program.log")
        cls.stderr_path = os.path.join(ARTIFACTS, "shell-program.err")
        cls.driver = WebDriver(env=cls.env, log_path=cls.stdout_path, err_path=cls.stderr_path)
        cls.session = cls.driver.new_session(BINARY, PROGRAM_ARGS)
        cls.session.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-testid=signin-form]')", timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.session.close_window()
        cls.session.delete()
        cls.driver.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def settle(self, expression, *args):
        return self.session.execute_async(SETTLE % expression, *args)

    def test_window_is_the_configured_main_window(self):
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
        match = re.search(r'"%s":.*?\s(\d+)x(\d+)\+' % re.escape(WINDOW_TITLE), tree)
        self.assertIsNotNone(match, tree)
        self.assertEqual((int(match[1]), int(match[2])), (1280, 800))
        self.assertEqual(self.session.execute("return [innerWidth, innerHeight]"), [1280, 800])
        # Centred on the 1920 x 1080 screen.
        rect = self.session.window_rect()
        self.assertEqual((rect["x"], rect["y"]), ((1920 - 1280) // 2, (1080 - 800) // 2))
        # It cannot be made smaller than 1024 x 680.
        shrunk = self.session.set_window_rect(width=800, height=500)
        self.assertEqual((shrunk["width"], shrunk["height"]), (1024, 680))
        restored = self.session.set_window_rect(width=1280, height=800)
        self.assertEqual((restored["width"], restored["height"]), (1280, 800))

    def test_page_shows_the_embedded_application(self):
        self.assertEqual(page_address(self.session), "tavik://localhost/")
        self.assertEqual(self.session.title(), "Tavik Desktop Tool")
        # The page restores the session at start; nothing is stored, so it shows the sign-in screen.
        self.assertEqual(self.session.execute("return location.hash"), "#/login")
        self.assertTrue(self.session.execute("const i = document.querySelector('img'); return i.complete && i.naturalWidth === 1888"))
        path = os.path.join(ARTIFACTS, "shell-window.png")
        self.assertGreater(painted_screenshot(self.session, path), 2, f"{path} is blank")

    def test_commands_answer_through_the_channel(self):
        cases = [
            ("nope", {}, {"err": "Command nope not found"}),
            ("Login", {}, {"err": "Command Login not found"}),
            ("login", {}, {"err": "invalid args `req` for command `login`: command login missing required key req"}),
            # A command body's own failure arrives as the {code, message} object.
            ("list_tenants", {}, {"err": {"code": "CREDENTIALS_EXPIRED", "message": "credentials expired"}}),
        ]
        for name, args, expected in cases:
            with self.subTest(command=name):
                self.assertEqual(self.settle("window.__TAVIK__.invoke(arguments[0], arguments[1])", name, args), expected)
        # Signed out at start: no session.
        self.assertEqual(self.settle("window.__TAVIK__.invoke('current_session', {})"), {"ok": None})

    def test_a_large_call_does_not_hold_up_other_calls(self):
        # A 50 MB argument is read off the main thread: a small call sent after it, whose answer
        # also needs the main thread, is answered while the large one is still being read. Were
        # it read on the main thread, the large call's refusal would be answered first.
        got = self.session.execute_async("""
            const done = arguments[0];
            const order = [];
            const big = window.__TAVIK__.call('os', 'hostname', { padding: 'x'.repeat(50 * 1024 * 1024) })
              .then((ok) => order.push(['big', { ok }]), (err) => order.push(['big', { err }]));
            const small = window.__TAVIK__.call('app', 'version')
              .then((ok) => order.push(['small', { ok }]), (err) => order.push(['small', { err }]));
            Promise.all([big, small]).then(() => done(order));
        """, timeout=120)
        self.assertEqual(got, [["small", {"ok": "1.1.0"}], ["big", {"err": "os.hostname not allowed"}]])

    def test_events_reach_listeners_until_they_unlisten(self):
        payload = {"taskId": "t-1", "uploadedBytes": 2**40, "files": [{"name": "ü\u2028 \"quoted\" </script>"}]}
        got = self.session.execute_async("""
            const [payload, done] = arguments;
            const seen = [];
            const stop = window.__TAVIK__.listen('upload://progress', (p) => seen.push(p));
            window.__TAVIK__.listen('upload://cleanup', (p) => seen.push(['other', p]));
            const emit = (event, p) => window.__TAVIK__.call('test', 'emit', { event, payload: p });
            emit('upload://progress', payload)
              .then(() => new Promise((r) => setTimeout(r, 100)))
              .then(() => { stop(); return emit('upload://progress', { taskId: 'late' }); })
              .then(() => new Promise((r) => setTimeout(r, 200)))
              .then(() => done(seen), (e) => done({ err: e }));
        """, payload)
        self.assertEqual(got, [payload])

    def test_page_services_honour_only_the_granted_calls(self):
        cases = [
            ("app", "version", {}, {"ok": "1.1.0"}),
            ("app", "identifier", {}, {"ok": "com.tavik.desktop.tool.test"}),
            ("os", "platform", {}, {"ok": "linux"}),
            ("os", "hostname", {}, {"err": "os.hostname not allowed"}),
            ("process", "exit", {"code": 0}, {"err": "process.exit not allowed"}),
            ("opener", "open_path", {"path": "/etc"}, {"err": "opener.open_path not allowed"}),
            ("opener", "open_url", {"url": "file:///etc/passwd"},
             {"err": "file:///etc/passwd is not allowed by the link opener's scope"}),
            ("opener", "open_url", {"url": "https://example.com/opener"}, {"ok": None}),
            ("log", "write", {"level": "loud", "message": "x"}, {"err": "unknown log level `loud`"}),
        ]
        for service, call, args, expected in cases:
            with self.subTest(call=f"{service}.{call}"):
                self.assertEqual(self.settle("window.__TAVIK__.call(arguments[0], arguments[1], arguments[2])",
                                             service, call, args), expected)
        self.assertTrue(wait_until(lambda: "https://example.com/opener" in recorded_urls(self.opened)),
                        recorded_urls(self.opened))

    def test_os_facts_reach_the_page_at_load(self):
        facts = self.session.execute("return window.__TAVIK__.facts.os")
        self.assertEqual(facts, {"eol": "\n", "type": "linux", "platform": "linux", "family": "unix",
                                 "version": os_release_version(), "arch": platform.machine(), "exeExtension": ""})
        self.assertEqual(self.settle("window.__TAVIK__.call('os', 'version')"), {"ok": facts["version"]})

    def test_page_records_reach_both_sinks_at_level_info_in_local_time(self):
        marker = uuid.uuid4().hex
        for level in ("debug", "info", "warn"):
            self.assertEqual(self.settle("window.__TAVIK__.call('log', 'write', arguments[0])",
                                         {"level": level, "message": f"{level} {marker}"}), {"ok": None})
        now = datetime.datetime.now(datetime.timezone.utc)
        log_file = os.path.join(self.env["XDG_DATA_HOME"], "com.tavik.desktop.tool.test", "logs",
                                "Tavik Desktop Tool Test.log")

        def lines(path):
            with open(path, errors="replace") as f:
                return [line.rstrip("\n") for line in f if marker in line]

        self.assertTrue(wait_until(lambda: len(lines(log_file)) == 2 and len(lines(self.stdout_path)) == 2))
        pattern = re.compile(r"\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[(INFO|WARN)\]\[webview\] (\w+) " + marker)
        got = [pattern.fullmatch(line) for line in lines(log_file)]
        self.assertTrue(all(got), lines(log_file))
        self.assertEqual([(m[3], m[4]) for m in got], [("INFO", "info"), ("WARN", "warn")])
        stamp = datetime.datetime.strptime(f"{got[0][1]} {got[0][2]}", "%Y-%m-%d %H:%M:%S")
        offset = stamp - now.replace(tzinfo=None)
        self.assertLess(abs(offset - datetime.timedelta(hours=5, minutes=30)), datetime.timedelta(minutes=1), stamp)
        self.assertEqual(lines(self.stdout_path), lines(log_file))
        self.assertEqual(lines(self.stderr_path), [])

    def test_alert_and_confirm_are_native_dialogs(self):
        cases = [  # script, key the operator presses, what the script gets
            ("alert('Saved.')", "Return", None),
            ("confirm('Delete it?')", "Return", True),
            ("confirm('Delete it?')", "Escape", False),
        ]
        for script, key, answer in cases:
            with self.subTest(script=script, key=key):
                self.session.execute(f"window.__answer = 'pending'; setTimeout(() => {{ window.__answer = {script}; }}, 0)")
                try:
                    self.assertTrue(wait_until(lambda: PRODUCT_NAME in window_titles()), window_titles())
                    # WebDriver sees the open prompt, but cannot answer it: only the native box can.
                    self.assertEqual(self.session.alert_text(), re.search(r"'(.*)'", script)[1])
                    press_key_over(PRODUCT_NAME, key)
                    self.assertTrue(wait_until(lambda: PRODUCT_NAME not in window_titles()))
                finally:
                    if PRODUCT_NAME in window_titles():
                        try:
                            press_key_over(PRODUCT_NAME, "Escape")
                        except subprocess.CalledProcessError:
                            pass  # the box closed meanwhile
                self.assertEqual(self.session.execute("return window.__answer"), answer)

    def test_links_for_a_new_window_go_to_the_desktop_handler(self):
        cases = [  # address, target, keys held, handed to the desktop
            ("https://example.com/link/blank", "_blank", (), True),
            ("https://example.com/link/ctrl", None, (CTRL,), True),
            ("http://example.com/link/shift", None, (SHIFT,), True),
            ("mailto:link@example.com", "_blank", (), True),
            ("tel:+861012345678", None, (CTRL,), True),
            ("https://example.com/link/plain", None, (), False),
            ("https://example.com/link/alt", "_blank", (ALT,), False),
            ("https://example.com/link/meta", None, (CTRL, META), False),
            ("file:///etc/hostname", "_blank", (), False),
        ]
        self.session.execute("""
            const box = document.createElement('div');
            box.id = 'e2e-links';
            box.style.cssText = 'position: fixed; left: 40px; top: 40px; z-index: 10; background: white';
            for (const [href, target] of arguments[0]) {
                const a = document.createElement('a');
                a.href = href;
                if (target) a.target = target;
                a.textContent = href;
                a.style.cssText = 'display: block; width: 400px; height: 24px';
                box.appendChild(a);
            }
            document.body.appendChild(box);
        """, [[href, target] for href, target, _, _ in cases])
        try:
            for i, (_, _, keys, _) in enumerate(cases):
                self.session.click(f"#e2e-links > a:nth-child({i + 1})", keys=keys)
            expected = {href for href, _, _, opened in cases if opened}
            self.assertTrue(wait_until(lambda: expected <= recorded_urls(self.opened)), recorded_urls(self.opened))
            time.sleep(0.5)  # a wrongly opened address would have arrived by now
            self.assertEqual(recorded_urls(self.opened) & {href for href, *_ in cases}, expected)
            self.assertEqual(page_address(self.session), "tavik://localhost/")
        finally:
            self.session.execute("document.getElementById('e2e-links').remove()")

    def test_files_are_served_with_fallbacks_and_the_policy_only_on_html(self):
        fetch = """fetch(arguments[0]).then(async (r) => [r.status, r.headers.get('content-type'),
                   r.headers.get('content-security-policy'), (await r.text()).slice(0, 15)])"""
        for path in ("/", "/devices", "/index.html"):
            with self.subTest(path=path):
                status, ctype, csp, head = self.settle(fetch, path)["ok"]
                self.assertEqual((status, ctype, head), (200, "text/html", "<!doctype html>"))
                self.assertTrue(csp.startswith("default-src 'self'; img-src 'self' data: blob:; "
                                               "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-"), csp)
        status, ctype, csp, _ = self.settle(fetch, "/logo.png")["ok"]
        self.assertEqual((status, ctype, csp), (200, "image/png", None))

    def test_policy_blocks_inline_and_foreign_scripts_and_allows_inline_styles(self):
        ran, width, violations = self.session.execute_async("""
            const done = arguments[0];
            const violations = [];
            document.addEventListener('securitypolicyviolation', (e) => violations.push([e.effectiveDirective, e.blockedURI]));
            window.__inline = 0;
            const s = document.createElement('script');
            s.textContent = 'window.__inline = 1';
            document.body.appendChild(s);
            const remote = document.createElement('script');
            remote.src = 'https://example.com/x.js';
            document.body.appendChild(remote);
            const d = document.createElement('div');
            d.setAttribute('style', 'width: 123px');
            document.body.appendChild(d);
            setTimeout(() => done([window.__inline, d.getBoundingClientRect().width, violations]), 200);
        """)
        self.assertEqual((ran, width), (0, 123))
        self.assertEqual(sorted(violations), [["script-src-elem", "https://example.com/x.js"], ["script-src-elem", "inline"]])

    def test_navigation_stays_on_the_page(self):
        self.session.execute("location.href = 'https://example.com/'")
        time.sleep(0.5)
        self.assertEqual(page_address(self.session), "tavik://localhost/")


def page_address(session):
    """The window's address without the page's own route (the part after "#")."""
    return session.url().split("#")[0]


def window_titles():
    # A window that closes while the tree is read makes xwininfo fail; read it again.
    for _ in range(10):
        done = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True)
        if done.returncode == 0:
            return re.findall(r'^\s+0x[0-9a-f]+ "([^"]*)"', done.stdout, re.M)
        time.sleep(0.1)
    done.check_returncode()


class DialogTest(unittest.TestCase):
    def test_open_dialog_is_a_native_window_and_bad_arguments_are_refused(self):
        with driver_in_own_folders("tavik-dialog-", "dialog-program.log") as (driver, _):
            session = driver.new_session(BINARY, PROGRAM_ARGS)
            session.wait_for("return document.readyState === 'complete'")
            refused = session.execute_async(SETTLE % "window.__TAVIK__.call('dialog', 'save', { filters: 5 })")
            self.assertEqual(refused, {"err": "invalid value for `filters`"})
            # The page's promise stays pending while the operator chooses.
            session.execute("window.__TAVIK__.call('dialog', 'open', { title: 'Choose a drive (e2e)', directory: true })"
                            ".then((v) => { window.__picked = v; });")
            deadline = time.monotonic() + 15
            while "Choose a drive (e2e)" not in window_titles() and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertIn("Choose a drive (e2e)", window_titles())
            self.assertIsNone(session.execute("return window.__picked"))
            session.close_window()
            session.delete()


class PageCrashTest(unittest.TestCase):
    def test_a_dead_web_process_is_named_with_a_screenshot_and_the_last_log_lines(self):
        with driver_in_own_folders("tavik-crash-", "crash-program.log") as (driver, _):
            session = driver.new_session(BINARY, PROGRAM_ARGS)
            try:
                session.wait_for("return !!document.querySelector('[data-testid=signin-form]')", timeout=60)
                marker = uuid.uuid4().hex
                session.execute_async(SETTLE % "window.__TAVIK__.call('log', 'write', arguments[0])",
                                      {"level": "info", "message": f"before the crash {marker}"})
                pages = session.page_processes()
                self.assertEqual(len(pages), 1, pages)
                pid = next(iter(pages))
                os.kill(pid, signal.SIGKILL)
                with self.assertRaises(PageCrashed) as caught:
                    session.click("[data-testid=signin-submit]", timeout=20)
                message = str(caught.exception)
                self.assertIn(f"the page crashed: its web process ended (WebKitWebProces (pid {pid}))", message)
                self.assertIn(f"before the crash {marker}", message)
                shot = os.path.join(ARTIFACTS, "crash-program-crash.png")
                self.assertIn(shot, message)
                self.assertGreater(png_colours(shot), 1, f"{shot} is blank")
                with open(os.path.join(ARTIFACTS, "crash-program-crash.log")) as f:
                    self.assertIn(marker, f.read())
            finally:
                session.close_window()
                session.delete()


class RestartTest(unittest.TestCase):
    def test_page_storage_survives_a_restart_and_closing_ends_the_program(self):
        with driver_in_own_folders("tavik-restart-", "restart-program.log") as (driver, env):
            first = driver.new_session(BINARY, PROGRAM_ARGS)
            first.wait_for("return document.readyState === 'complete'")
            first.execute("localStorage.setItem('tavik.language', 'en');"
                          "localStorage.setItem('tavik.settings', JSON.stringify({state: {theme: 'dark'}, version: 0}));")
            self.assertTrue(program_pids(env["XDG_DATA_HOME"]))
            first.close_window()
            deadline = time.monotonic() + 15
            while program_pids(env["XDG_DATA_HOME"]) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(program_pids(env["XDG_DATA_HOME"]), [], "closing the window did not end the program")
            first.delete()

            second = driver.new_session(BINARY, PROGRAM_ARGS)
            second.wait_for("return document.readyState === 'complete'")
            self.assertEqual(second.execute("return [localStorage.getItem('tavik.language'), localStorage.getItem('tavik.settings')]"),
                             ["en", '{"state":{"theme":"dark"},"version":0}'])
            second.close_window()
            second.delete()


# Refuses exactly the threads asked for with an 8 MiB (8,388,608-byte) stack.
REFUSE_8MIB_THREADS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    size_t size = 0;
    if (attr && pthread_attr_getstacksize(attr, &size) == 0 && size == 8388608) return EAGAIN;
    int (*next)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = dlsym(RTLD_NEXT, "pthread_create");
    return next(thread, attr, start, arg);
}
"""


# Writes the title and text of each native message box to $TAVIK_BOX_RECORD, then shows it.
RECORD_MESSAGE_BOX = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int gtk_dialog_run(void* dialog) {
    void (*get)(void*, const char*, ...) = dlsym(RTLD_DEFAULT, "g_object_get");
    const char* (*title)(void*) = dlsym(RTLD_DEFAULT, "gtk_window_get_title");
    char* text = NULL;
    get(dialog, "text", &text, NULL);
    FILE* f = fopen(getenv("TAVIK_BOX_RECORD"), "w");
    if (f) {
        fprintf(f, "%s\n%s", title(dialog), text ? text : "");
        fclose(f);
    }
    int (*next)(void*) = dlsym(RTLD_NEXT, "gtk_dialog_run");
    return next(dialog);
}
"""


class FatalStartTest(unittest.TestCase):
    """Start-up failures end the program at once with their message on standard error."""

    def environment(self, env):
        """The program's isolated environment with `env` on top (None removes a variable)."""
        self.root = tempfile.mkdtemp(prefix="tavik-fatal-")
        self.addCleanup(shutil.rmtree, self.root, True)
        env = {**isolated_env(self.root), **env}
        return {k: v for k, v in env.items() if v is not None}

    def start(self, env):
        return subprocess.run([BINARY, *PROGRAM_ARGS], env=self.environment(env), capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)

    def preload(self, source):
        """Environment that preloads the shared object built from the C `source`."""
        build = tempfile.mkdtemp(prefix="tavik-shim-")
        self.addCleanup(shutil.rmtree, build, True)
        c_file, shim = os.path.join(build, "shim.c"), os.path.join(build, "shim.so")
        with open(c_file, "w") as f:
            f.write(source)
        subprocess.run([os.environ.get("TAVIK_CC") or "cc", "-shared", "-fPIC", "-o", shim, c_file, "-ldl"], check=True)
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        return {"LD_PRELOAD": shim, "ASAN_OPTIONS": asan}

    def test_no_start_up_thread_no_window(self):
        before = window_titles().count(WINDOW_TITLE)
        result = self.start(self.preload(REFUSE_8MIB_THREADS))
        self.assertNotEqual(result.returncode, 0)
        self.assertRegex(result.stderr, r"(?m)^unable to create thread with 8MiB stack: Resource temporarily unavailable")
        self.assertEqual(window_titles().count(WINDOW_TITLE), before)

    def test_failed_set_up_shows_its_text_in_a_message_box(self):
        # A ledger written by a newer program stops set-up. The box's own text is read from the
        # widget just before it runs, by a preloaded recorder.
        env = self.environment(self.preload(RECORD_MESSAGE_BOX))
        record = env["TAVIK_BOX_RECORD"] = os.path.join(self.root, "message-box.txt")
        data = os.path.join(env["XDG_DATA_HOME"], "com.tavik.desktop.tool.test")
        os.makedirs(data)
        with open(os.path.join(data, "ingestion-ledger.json"), "w") as f:
            f.write('{"version":2,"entries":[]}')
        err_path = os.path.join(self.root, "stderr")
        with open(err_path, "w") as err:
            proc = subprocess.Popen([BINARY, *PROGRAM_ARGS], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
        try:
            shown = lambda: os.path.exists(record) and os.path.getsize(record) > 0  # noqa: E731
            wait_until(lambda: shown() or proc.poll() is not None, timeout=60)
            self.assertTrue(shown(), "no message box")
            with open(record) as f:
                title, text = f.read().split("\n", 1)
            self.assertTrue(wait_until(lambda: title in window_titles()), window_titles())
            # The program waits for the operator.
            self.assertIsNone(proc.poll())
            with open(err_path) as f:
                lines = [line.rstrip("\n") for line in f if line.startswith("Failed to setup app")]
            self.assertEqual(lines, [text])
            self.assertRegex(text, r"^Failed to setup app: error encountered during setup hook: .*"
                                   r"登记台账版本 2 高于本程序支持的 1，请升级桌面工具。$")
            # Closing the box ends the program. The box may be listed before it takes keys, so
            # the key is pressed again until it does.
            for _ in range(15):
                try:
                    press_key_over(title, "Escape")
                except subprocess.CalledProcessError:
                    pass  # the box is already gone
                if wait_until(lambda: proc.poll() is not None, timeout=2):
                    break
            self.assertIsNotNone(proc.poll(), "closing the message box did not end the program")
            self.assertNotEqual(proc.returncode, 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_no_display(self):
        result = self.start({"DISPLAY": None, "WAYLAND_DISPLAY": None})
        self.assertNotEqual(result.returncode, 0)
        self.assertRegex(result.stderr, r"(?m)^error while building the application: cannot open display")


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        sys.exit("set TAVIK_DESKTOP_BINARY to the tavik-desktop-tool test build")
    os.makedirs(ARTIFACTS, exist_ok=True)
    print(f"artefacts: {ARTIFACTS}", file=sys.stderr)
    unittest.main(verbosity=2)
