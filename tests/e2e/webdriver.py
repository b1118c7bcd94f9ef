"""A small W3C WebDriver client (standard library only) for driving the desktop program's real
window through WebKitWebDriver."""
import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


class PageCrashed(WebDriverError):
    """The page's web process died under a test (or the whole program ended): named apart, so
    a rendering crash is never read as the test's own failure."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """Runs WebKitWebDriver on a loopback port; the program it launches inherits `env`."""

    def __init__(self, env=None, driver="WebKitWebDriver", log_path=None, err_path=None):
        """The driver's and the program's output go to `log_path`, their standard error to
        `err_path` when it is given."""
        self.log_paths = [p for p in (log_path, err_path) if p]
        self._log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self._err = open(err_path, "wb") if err_path else self._log
        # The port is free when chosen, but a suite running beside this one may take it before
        # the driver binds it: a driver that ends at once is started again on another port.
        for attempt in range(3):
            self.port = free_port()
            self.base = f"http://127.0.0.1:{self.port}"
            self.proc = subprocess.Popen([driver, f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                         stdout=self._log, stderr=self._err, stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while True:
                try:
                    if self.request("GET", "/status", timeout=2).get("ready"):
                        return
                except (OSError, WebDriverError):
                    pass
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            if self.proc.poll() is None or attempt == 2:
                self.close()
                raise WebDriverError("WebKitWebDriver did not start")

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            value = payload.get("value", {})
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}") from None
        return payload.get("value")

    # A sanitized program and its web process can take a minute to start on a loaded two-core machine.
    def new_session(self, binary, args=(), timeout=180):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
        }}}
        value = self.request("POST", "/session", caps, timeout=timeout)
        return Session(self, value["sessionId"])

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in {self._log, self._err}:
            if f is not subprocess.DEVNULL:
                f.close()


class Session:
    def __init__(self, driver, session_id):
        self.driver = driver
        self.id = session_id
        self._watch = ProcessWatch(driver.proc.pid)
        self._closing = False

    def _call(self, method, path, body=None, timeout=60):
        try:
            value = self.driver.request(method, f"/session/{self.id}{path}", body, timeout)
        except (WebDriverError, OSError) as e:
            if not self._closing:
                self._check_alive(e)
            raise
        self._watch.refresh()
        return value

    def page_processes(self):
        """The web processes that have drawn this session's pages so far."""
        self._watch.refresh(force=True)
        return dict(self._watch.pages)

    def _check_alive(self, cause):
        """Raises PageCrashed, with a screenshot and the program's last log lines kept next to
        its log, when a web process of this session or its program has gone."""
        gone = self._watch.gone()
        if not gone:
            return
        program_alive = self._watch.program_alive()
        names = ", ".join(f"{name} (pid {pid})" for pid, name in sorted(gone.items()))
        if program_alive:
            what = f"the page crashed: its web process ended ({names}) while the window stayed open"
        else:
            what = f"the program ended ({names})"
        tail = last_lines(self.driver.log_paths, 40)
        folder = os.path.dirname(self.driver.log_paths[0]) if self.driver.log_paths else None
        if folder and program_alive:
            stamp = os.path.join(folder, os.path.splitext(os.path.basename(self.driver.log_paths[0]))[0] + "-crash")
            with open(stamp + ".log", "w") as f:
                f.write(f"{what}\n{cause}\n\n{tail}")
            kept = [stamp + ".log"]
            try:
                kept.append(screen_shot(stamp + ".png"))
            except OSError as e:
                kept.append(f"(no screenshot: {e})")
            what += f"\nkept: {', '.join(kept)}"
        what += f"\nlast program log lines:\n{tail}"
        raise PageCrashed(f"{what}\n(the failing call: {cause})") from None

    def execute(self, script, *args):
        """Runs `script` (a function body) in the page; returns its value."""
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """Runs `script` with a trailing `done` callback in `arguments`; returns what it passes."""
        self._call("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout + 10)

    def wait_for(self, script, *args, timeout=20, interval=0.1):
        """Polls `script` until it returns a truthy value; returns that value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                self._check_alive("a wait")
                raise WebDriverError(f"timed out waiting for: {script}")
            time.sleep(interval)

    def url(self):
        return self._call("GET", "/url")

    def title(self):
        return self._call("GET", "/title")

    def window_rect(self):
        return self._call("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self._call("POST", "/window/rect", rect)

    def alert_text(self):
        """The message of the page's open alert or confirm."""
        return self._call("GET", "/alert/text")

    def _click_at(self, x, y, keys=()):
        """A left click at viewport point (x, y) while the WebDriver `keys` are held."""
        pause = {"type": "pause", "duration": 0}
        key_actions = [{"type": "keyDown", "value": k} for k in keys]
        key_actions += [pause] * 3 + [{"type": "keyUp", "value": k} for k in keys]
        pointer_actions = [pause] * len(keys) + [
            {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y), "duration": 0},
            {"type": "pointerDown", "button": 0},
            {"type": "pointerUp", "button": 0},
        ] + [pause] * len(keys)
        self._call("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": key_actions},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer_actions},
        ]})
        self._call("DELETE", "/actions")

    def ready(self, css, text=None, part=None, point=None, timeout=60):
        """Waits until the target can take the operator's pointer, and returns it with the viewport
        point to press: (element reference, x, y).

        The target is the first visible element matching `css` that has `text` as its own trimmed
        text or a descendant's (any, when None); with `part`, the element matching `part` inside
        it. It is ready when nothing on the page is entering or leaving (no motion classes, no
        running animation on a modal mask or wrapper, a drawer, or the target's ancestors), the
        target is at rest (the same place on two looks in a row), and the element hit at its centre
        (or at viewport `point`) is the target or inside it. Only where its own scrolling
        container is on top at its centre (an overlay scrollbar over a table's last row, a fixed
        column over a scrolled one) is another point of it pressed, or it is scrolled into view. Every click and every typing goes through here: a
        fading dialog or a toast over the target takes a click aimed at it."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            found = self.execute(_READY, css, text, part, list(point) if point else None)
            if found.get("ready"):
                place = (found["x"], found["y"], found["rect"])
                if place == last:
                    return found["element"], found["x"], found["y"]
                last = place
            else:
                last = None
            if time.monotonic() > deadline:
                self._check_alive("a wait for a target")
                what = css + (f" with text {text!r}" if text is not None else "") + (f" > {part}" if part else "")
                raise WebDriverError(f"{what} never became clickable: {found.get('why')}")
            time.sleep(0.1)

    def click(self, css, text=None, part=None, point=None, keys=(), timeout=60):
        """A real pointer click on the target `ready` names, once it is ready, while the
        WebDriver `keys` are held."""
        _, x, y = self.ready(css, text, part, point, timeout)
        self._click_at(x, y, keys)

    def type_into(self, css, text, replace=False, timeout=60):
        """Clicks the element matching `css` (through `ready`) and types `text` into it, key by
        key; with `replace`, over all of its text (selected with Ctrl+A first)."""
        element, x, y = self.ready(css, timeout=timeout)
        self._click_at(x, y)
        if replace:
            self.chord("\ue009", "a")
        ref = next(iter(element.values()))
        self._call("POST", f"/element/{ref}/value", {"text": text})

    def quiet(self, timeout=60):
        """Waits until whatever the page was showing for a moment has ended: no toast, no open
        dialog, drawer or menu, nothing entering or leaving."""
        deadline = time.monotonic() + timeout
        while True:
            busy = self.execute(_BUSY)
            if not busy:
                return
            if time.monotonic() > deadline:
                self._check_alive("a wait for the page to settle")
                raise WebDriverError(f"the page never settled: {busy}")
            time.sleep(0.1)

    def reload(self, timeout=60):
        """Reloads the page and waits until the new page has loaded."""
        self.execute("window.__tavikBeforeReload = true; location.reload()")
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.execute("return !window.__tavikBeforeReload && document.readyState === 'complete'"):
                    return
            except PageCrashed:
                raise
            except WebDriverError:
                pass  # the old page is going
            if time.monotonic() > deadline:
                raise WebDriverError("the page did not reload")
            time.sleep(0.1)

    def chord(self, modifier, key):
        """Presses `key` while `modifier` is held (e.g. CONTROL "\ue009" and "c")."""
        self._call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": modifier}, {"type": "keyDown", "value": key},
            {"type": "keyUp", "value": key}, {"type": "keyUp", "value": modifier}]}]})
        self._call("DELETE", "/actions")

    def press(self, *keys):
        """Presses and releases each WebDriver key in turn (e.g. ESCAPE "\ue00c")."""
        actions = []
        for k in keys:
            actions += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self._call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self._call("DELETE", "/actions")

    def screenshot(self, path):
        # Without compositing, the web view answers a screenshot only after its next paint, and an
        # idle page never paints again: a near-transparent dot that changes every frame keeps one
        # coming while the screenshot is taken.
        self.execute(PAINT_TICKER, True)
        try:
            data = base64.b64decode(self._call("GET", "/screenshot"))
        finally:
            self.execute(PAINT_TICKER, False)
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def close_window(self):
        """Closes the browsing context, as the user closing the window would."""
        self._closing = True
        try:
            self._call("DELETE", "/window")
        except (WebDriverError, OSError):
            pass

    def delete(self):
        self._closing = True
        try:
            self._call("DELETE", "")
        except (WebDriverError, OSError):
            pass


class ProcessWatch:
    """The program a WebKitWebDriver started and the web processes that drew its pages, so a call
    that fails can tell whether one of them has died."""

    WEB = "WebKitWebProces"  # as the kernel shortens it
    HELPERS = (WEB, "WebKitNetworkP", "WebKitGPUProces")
    # A web process counts as the page's when it is the program's only one, or once it has done
    # this much work (clock ticks): one the engine starts ahead of need and drops unused is not
    # mistaken for the page's.
    WORKED = 20

    def __init__(self, driver_pid):
        self.driver_pid = driver_pid
        self.program = None
        self.pages = {}  # pid -> name of the web processes that drew a page
        self._last = 0.0
        self.refresh(force=True)

    def _tree(self):
        """{pid: (name, ppid, start, cpu ticks)} of the live processes under the driver."""
        procs = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            if fields[0] in ("Z", "X"):
                continue  # it has ended
            procs[int(entry)] = (name, int(fields[1]), int(fields[19]), int(fields[11]) + int(fields[12]))
        below, frontier = {}, [self.driver_pid]
        while frontier:
            parent = frontier.pop()
            for pid, info in procs.items():
                if info[1] == parent and pid not in below:
                    below[pid] = info
                    frontier.append(pid)
        return below

    def refresh(self, force=False):
        now = time.monotonic()
        if not force and now - self._last < 1:
            return
        self._last = now
        tree = self._tree()
        programs = [(info[2], pid) for pid, info in tree.items()
                    if info[1] == self.driver_pid and info[0] not in self.HELPERS]
        if programs:
            self.program = max(programs)[1]
        web = {pid: info[3] for pid, info in tree.items() if info[0] == self.WEB}
        for pid, ticks in web.items():
            if len(web) == 1 or ticks >= self.WORKED:
                self.pages[pid] = self.WEB

    def gone(self):
        """The program (when it has ended) and the page's web processes that have ended."""
        tree = self._tree()
        ended = {pid: name for pid, name in self.pages.items() if pid not in tree}
        if self.program is not None and self.program not in tree:
            ended[self.program] = "the program"
        return ended

    def program_alive(self):
        return self.program is not None and self.program in self._tree()


def last_lines(paths, count):
    out = []
    for path in paths:
        try:
            with open(path, errors="replace") as f:
                lines = f.read().splitlines()[-count:]
        except OSError:
            continue
        out.append(f"--- {os.path.basename(path)}\n" + "\n".join(lines))
    return "\n".join(out)


PAINT_TICKER = """
const start = arguments[0];
document.getElementById('tavik-paint-ticker')?.remove();
if (!start) return;
const dot = document.createElement('div');
dot.id = 'tavik-paint-ticker';
dot.style.cssText = 'position:fixed;left:0;bottom:0;width:1px;height:1px;opacity:0.01;pointer-events:none;z-index:2147483647';
document.documentElement.appendChild(dot);
let n = 0;
const tick = () => {
  if (!dot.isConnected) return;
  dot.style.background = n++ % 2 ? '#000' : '#fff';
  requestAnimationFrame(tick);
};
tick();
"""


class XScreen:
    """The X server's screen, read through Xlib (the page cannot draw its own picture once its web
    process is gone, and benches read it without a page at all)."""

    def __init__(self):
        import ctypes

        class XImage(ctypes.Structure):
            _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                        ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                        ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                        ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

        self.ctypes = ctypes
        x11 = self.x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDisplayWidth.argtypes = x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XFree.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise OSError("no X display")
        self.root = x11.XDefaultRootWindow(self.display)
        self.width, self.height = x11.XDisplayWidth(self.display, 0), x11.XDisplayHeight(self.display, 0)

    def grab(self, x, y, width, height):
        """The pixels of a rectangle as 32-bit BGRX rows; returns (bytes, bytes per row)."""
        image = self.x11.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, 2)
        if not image or image.contents.bits_per_pixel != 32:
            raise OSError("the screen is not a 32-bit image")
        stride = image.contents.bytes_per_line
        raw = self.ctypes.string_at(image.contents.data, stride * height)
        # What XDestroyImage does for an image of XGetImage: its data, then the structure.
        self.x11.XFree(image.contents.data)
        self.x11.XFree(image)
        return raw, stride

    def close(self):
        self.x11.XCloseDisplay(self.display)


def screen_shot(path):
    """The whole X screen as a PNG at `path`."""
    import struct
    import zlib

    screen = XScreen()
    try:
        width, height = screen.width, screen.height
        raw, stride = screen.grab(0, 0, width, height)
    finally:
        screen.close()
    rows = bytearray()
    for y in range(height):
        line = raw[y * stride:y * stride + width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        rows += b"\0" + rgb

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
    return path


# Classes the page's components carry while they enter or leave.
_MOTION = r"""/-(appear|enter|leave)(-start|-active)?(\s|$)/"""
# Masks and wrappers that cover the page while a dialog or drawer is open.
_OVERLAYS = ".ant-modal-mask, .ant-modal-wrap, .ant-drawer-mask, .ant-drawer-content-wrapper"

_HELPERS = """
const visible = (e) => {
    if (!e.getClientRects().length) return false;
    const s = getComputedStyle(e);
    return s.visibility !== 'hidden' && s.display !== 'none';
};
const moving = () => [...document.querySelectorAll('[class]')].find((e) => %s.test(e.className.baseVal ?? e.className));
const animating = (e) => e.getAnimations({ subtree: false }).some((a) =>
    a.playState !== 'finished' && a.playState !== 'idle' && a.effect?.getComputedTiming().iterations !== Infinity);
const overlays = () => [...document.querySelectorAll('%s')].filter(visible);
const describe = (e) => e ? e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
    (typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\\s+/).join('.') : '') : 'nothing';
""" % (_MOTION, _OVERLAYS)

_READY = _HELPERS + """
const [css, text, part, point] = arguments;
const hasText = (e) => text === null || [e, ...e.querySelectorAll('*')].some((d) => d.textContent.trim() === text);
let el = [...document.querySelectorAll(css)].find((e) => (part ? e.querySelector(part) : visible(e)) && hasText(e));
if (el && part) el = el.querySelector(part);
if (!el || !visible(el)) return { why: 'no such visible element' };
const m = moving();
if (m) return { why: 'still moving: ' + describe(m) };
const o = overlays().find(animating);
if (o) return { why: 'still animating: ' + describe(o) };
for (let a = el; a; a = a.parentElement) if (animating(a)) return { why: 'still animating: ' + describe(a) };
const r = el.getClientRects()[0];
let x, y;
if (point) {
    [x, y] = point;
} else {
    const left = Math.max(r.left, 0), right = Math.min(r.right, innerWidth);
    const top = Math.max(r.top, 0), bottom = Math.min(r.bottom, innerHeight);
    if (right <= left || bottom <= top) {
        el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
        return { why: 'scrolled into view' };
    }
    x = Math.floor((left + right) / 2);
    y = Math.floor((top + bottom) / 2);
}
const on = (h) => !!h && (h === el || el.contains(h));
let hit = document.elementFromPoint(x, y);
const scroller = (() => {
    for (let a = el.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (/auto|scroll/.test(s.overflowX + s.overflowY) && (a.scrollWidth > a.clientWidth || a.scrollHeight > a.clientHeight)) return a;
    }
    return null;
})();
if (!point && !on(hit) && scroller?.contains(hit)) {
    // Its own scrolling container is on top at its centre: the container's overlay scrollbar
    // lies over part of it, or a fixed column of a wide table hides it. An operator presses the
    // part in view, or scrolls it into view.
    const spot = [[0.5, 0.25], [0.25, 0.5], [0.75, 0.5], [0.5, 0.75]].map(([fx, fy]) =>
        [Math.floor(r.left + r.width * fx), Math.floor(r.top + r.height * fy)]).find(([px, py]) =>
        px >= 0 && py >= 0 && px < innerWidth && py < innerHeight && on(document.elementFromPoint(px, py)));
    if (!spot) {
        el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
        return { why: 'hidden in its container by ' + describe(hit) + '; scrolled into view' };
    }
    [x, y] = spot;
    hit = document.elementFromPoint(x, y);
}
if (!on(hit)) return { why: 'covered at its centre by ' + describe(hit) };
return { ready: true, element: el, x, y, rect: [r.left, r.top, r.width, r.height] };
"""

_BUSY = _HELPERS + """
const m = moving();
if (m) return 'still moving: ' + describe(m);
const o = overlays()[0] ?? [...document.querySelectorAll('.ant-message-notice, .ant-dropdown:not(.ant-dropdown-hidden), .ant-select-dropdown:not(.ant-select-dropdown-hidden)')].find(visible);
return o ? 'still shown: ' + describe(o) : null;
"""
