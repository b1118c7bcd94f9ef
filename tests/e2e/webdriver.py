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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """Runs WebKitWebDriver on a loopback port; the program it launches inherits `env`."""

    def __init__(self, env=None, driver="WebKitWebDriver", log_path=None, err_path=None):
        """The driver's and the program's output go to `log_path`, their standard error to
        `err_path` when it is given."""
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self._log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self._err = open(err_path, "wb") if err_path else self._log
        self.proc = subprocess.Popen([driver, f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                     stdout=self._log, stderr=self._err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                if self.request("GET", "/status", timeout=2).get("ready"):
                    break
            except (OSError, WebDriverError):
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise WebDriverError("WebKitWebDriver did not start")
            time.sleep(0.1)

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

    def new_session(self, binary, args=(), timeout=60):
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

    def _call(self, method, path, body=None, timeout=60):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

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

    def click_at(self, x, y, keys=()):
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

    def find(self, css):
        """The first element matching `css` (a WebDriver element reference)."""
        return self._call("POST", "/element", {"using": "css selector", "value": css})

    def type_into(self, css, text, replace=False):
        """Clicks the element matching `css` and types `text` into it, key by key; with
        `replace`, over all of its text (selected with Ctrl+A first)."""
        ref = next(iter(self.find(css).values()))
        self._call("POST", f"/element/{ref}/click", {})
        if replace:
            self.chord("\ue009", "a")
        self._call("POST", f"/element/{ref}/value", {"text": text})

    def click(self, css):
        """A real pointer click on the element matching `css`."""
        ref = next(iter(self.find(css).values()))
        self._call("POST", f"/element/{ref}/click", {})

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
        data = base64.b64decode(self._call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def close_window(self):
        """Closes the browsing context, as the user closing the window would."""
        try:
            self._call("DELETE", "/window")
        except (WebDriverError, OSError):
            pass

    def delete(self):
        try:
            self._call("DELETE", "")
        except (WebDriverError, OSError):
            pass
