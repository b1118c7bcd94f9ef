#!/usr/bin/env python3
"""The desktop program's real window under X, driven through WebKitWebDriver: the window, the
embedded page, the command channel, events, page services and the page's storage.

Needs a display (run under `xvfb-run -a -s "-screen 0 1920x1080x24"`), WebKitWebDriver, and
TAVIK_DESKTOP_BINARY pointing at a test build of tavik-desktop-tool. A screenshot of the window
goes to TAVIK_E2E_ARTIFACTS (default: a temporary folder)."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import WebDriver  # noqa: E402

BINARY = os.environ.get("TAVIK_DESKTOP_BINARY", "")
ARTIFACTS = os.environ.get("TAVIK_E2E_ARTIFACTS") or tempfile.mkdtemp(prefix="tavik-e2e-")
WINDOW_TITLE = "Tavik Desktop Tool Test (QA)"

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


class ShellTest(unittest.TestCase):
    """One program, one window, for the checks that do not restart it."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavik-shell-")
        cls.env = isolated_env(cls.root)
        cls.driver = WebDriver(env=cls.env, log_path=os.path.join(ARTIFACTS, "shell-program.log"))
        cls.session = cls.driver.new_session(BINARY, ["--automation"])
        cls.session.wait_for("return document.readyState === 'complete' && !!document.getElementById('session-result')")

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
        self.assertEqual(self.session.url(), "tavik://localhost/")
        self.assertEqual(self.session.title(), "Tavik Desktop Tool")
        state = self.session.wait_for(
            "const e = document.getElementById('session-result'); return e.dataset.state !== 'pending' && e.dataset.state")
        self.assertEqual(state, "ok")
        self.assertEqual(self.session.execute("return document.getElementById('session-result').textContent"), "null")
        self.assertEqual(self.session.execute("return document.getElementById('app-version').textContent"), "v1.1.0")
        self.assertTrue(self.session.execute("const i = document.querySelector('img'); return i.complete && i.naturalWidth === 1888"))
        # Wait for the frame to be painted before taking the picture.
        path = os.path.join(ARTIFACTS, "shell-window.png")
        deadline = time.monotonic() + 10
        while True:
            self.session.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")
            self.session.screenshot(path)
            if png_colours(path) > 2 or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        self.assertGreater(png_colours(path), 2, f"{path} is blank")

    def test_commands_answer_through_the_channel(self):
        cases = [
            ("nope", {}, {"err": "Command nope not found"}),
            ("Login", {}, {"err": "Command Login not found"}),
            ("login", {}, {"err": "invalid args `req` for command `login`: command login missing required key req"}),
        ]
        for name, args, expected in cases:
            with self.subTest(command=name):
                self.assertEqual(self.settle("window.__TAVIK__.invoke(arguments[0], arguments[1])", name, args), expected)
        # Signed out at start: no session.
        self.assertEqual(self.settle("window.__TAVIK__.invoke('current_session', {})"), {"ok": None})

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
        ]
        for service, call, args, expected in cases:
            with self.subTest(call=f"{service}.{call}"):
                self.assertEqual(self.settle("window.__TAVIK__.call(arguments[0], arguments[1], arguments[2])",
                                             service, call, args), expected)
        version = self.settle("window.__TAVIK__.call('os', 'version')")
        self.assertTrue(version.get("ok"), version)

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

    def test_policy_blocks_inline_scripts_and_allows_inline_styles(self):
        blocked, width = self.session.execute_async("""
            const done = arguments[0];
            window.__inline = 0;
            const s = document.createElement('script');
            s.textContent = 'window.__inline = 1';
            document.body.appendChild(s);
            const d = document.createElement('div');
            d.setAttribute('style', 'width: 123px');
            document.body.appendChild(d);
            setTimeout(() => done([window.__inline, d.getBoundingClientRect().width]), 100);
        """)
        self.assertEqual((blocked, width), (0, 123))

    def test_navigation_stays_on_the_page(self):
        self.session.execute("location.href = 'https://example.com/'")
        time.sleep(0.5)
        self.assertEqual(self.session.url(), "tavik://localhost/")


def window_titles():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    return re.findall(r'^\s+0x[0-9a-f]+ "([^"]*)"', tree, re.M)


class DialogTest(unittest.TestCase):
    def test_open_dialog_is_a_native_window_and_bad_arguments_are_refused(self):
        root = tempfile.mkdtemp(prefix="tavik-dialog-")
        env = isolated_env(root)
        driver = WebDriver(env=env, log_path=os.path.join(ARTIFACTS, "dialog-program.log"))
        try:
            session = driver.new_session(BINARY, ["--automation"])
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
        finally:
            driver.close()
            shutil.rmtree(root, ignore_errors=True)


class RestartTest(unittest.TestCase):
    def test_page_storage_survives_a_restart_and_closing_ends_the_program(self):
        root = tempfile.mkdtemp(prefix="tavik-restart-")
        env = isolated_env(root)
        driver = WebDriver(env=env, log_path=os.path.join(ARTIFACTS, "restart-program.log"))
        try:
            first = driver.new_session(BINARY, ["--automation"])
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

            second = driver.new_session(BINARY, ["--automation"])
            second.wait_for("return document.readyState === 'complete'")
            self.assertEqual(second.execute("return [localStorage.getItem('tavik.language'), localStorage.getItem('tavik.settings')]"),
                             ["en", '{"state":{"theme":"dark"},"version":0}'])
            second.close_window()
            second.delete()
        finally:
            driver.close()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        sys.exit("set TAVIK_DESKTOP_BINARY to the tavik-desktop-tool test build")
    os.makedirs(ARTIFACTS, exist_ok=True)
    print(f"artefacts: {ARTIFACTS}", file=sys.stderr)
    unittest.main(verbosity=2)
