#!/usr/bin/env python3
"""The page's flows in the desktop program's real window, driven through WebKitWebDriver against
the stand-in backend: sign-in, the organisation dialog, the language switch, the session across a
reload, and the quality statistics screen with import, export and clear.

Needs what shell_test.py needs (a display, WebKitWebDriver, TAVIK_DESKTOP_BINARY) and Python 3.
Screenshots go to TAVIK_E2E_ARTIFACTS."""
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from shell_test import ARTIFACTS, BINARY, driver_in_own_folders, isolated_env, painted_screenshot  # noqa: E402
from webdriver import WebDriver, WebDriverError  # noqa: E402

STANDIN = os.path.join(HERE, "..", "fakes", "standin.py")
ESCAPE, CTRL = "\ue00c", "\ue009"
USER, PASSWORD = "operator", "operator-pass"


class StandIn:
    """The stand-in backend and object store, stopped when its stdin closes."""

    def __init__(self, root):
        state = os.path.join(root, "standin")
        os.makedirs(state, exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, STANDIN, "--state-dir", state], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.ports = json.loads(self.proc.stdout.readline())
        self.backend, self.control_url = self.ports["backend"], self.ports["control"]

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read() or b"null")

    def count(self, key):
        return self.control("GET", "/__control/counters")["requests"].get(key, 0)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def texts(session, css):
    return session.execute("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())", css)


class WindowHelpers:
    """Waits, toasts and screenshots for window tests whose class holds `session`."""

    @classmethod
    def wait(cls, script, *args, timeout=60):
        return cls.session.wait_for(script, *args, timeout=timeout)

    def wait_text(self, css, text, timeout=60):
        """Waits until an element matching `css` has exactly `text`."""
        try:
            self.wait("return [...document.querySelectorAll(arguments[0])].some((e) => e.textContent.trim() === arguments[1])",
                      css, text, timeout=timeout)
        except WebDriverError:
            self.fail(f"no {css} with {text!r}; found {texts(self.session, css)}")

    def toast(self, text, timeout=60):
        self.wait_text(".ant-message-notice", text, timeout=timeout)

    def shoot(self, name):
        path = os.path.join(ARTIFACTS, name)
        self.assertGreater(painted_screenshot(self.session, path), 2, f"{path} is blank")

    def click(self, css, text=None, part=None, point=None):
        """A click through the session's one clicking helper (see `Session.ready`)."""
        self.session.click(css, text=text, part=part, point=point)

    def tearDown(self):
        # A test ends when what it started has ended: its toasts gone, its dialogs closed. A
        # failed test has said enough already; a test that ended the program has no page left.
        if getattr(self._outcome, "success", True) and not getattr(self, "program_ended", False):
            self.session.quiet()


class PageFlows(WindowHelpers, unittest.TestCase):
    """One program for the flows that follow one another; each test starts from the state the
    previous one left, so their names carry their order."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavik-page-")
        cls.env = isolated_env(cls.root)
        cls.env.update(LANG="zh_CN.UTF-8", LANGUAGE="zh_CN")
        cls.env.pop("LC_ALL", None)
        cls.env.pop("LC_MESSAGES", None)
        # The operator's documents folder, where a save dialog given a bare name opens.
        cls.documents = os.path.join(cls.root, "Documents")
        os.makedirs(cls.documents)
        with open(os.path.join(cls.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOCUMENTS_DIR="{cls.documents}"\n')
        cls.standin = StandIn(cls.root)
        cls.driver = WebDriver(env=cls.env, log_path=os.path.join(ARTIFACTS, "page-program.log"))
        cls.session = cls.driver.new_session(
            BINARY, ["--automation", "--keyring", "memory", "--base-url", cls.standin.backend])
        cls.wait("return !!document.querySelector('[data-testid=signin-form]')")

    @classmethod
    def tearDownClass(cls):
        cls.session.close_window()
        cls.session.delete()
        cls.driver.close()
        cls.standin.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def call(self, service, name, args=None):
        return self.session.execute_async("""
            const [service, name, args, done] = arguments;
            window.__TAVIK__.call(service, name, args).then((ok) => done({ ok }), (err) => done({ err }));
        """, service, name, args or {})

    def choose_language(self, label):
        self.click("[data-testid=language-switch]")
        self.click(".ant-dropdown-menu-item", text=label)

    def sign_in(self, user=USER, password=PASSWORD):
        self.session.type_into("#username", user, replace=True)
        self.session.type_into("#password", password, replace=True)
        self.click("[data-testid=signin-submit]")

    def sign_out_from_header(self):
        self.click("[data-testid=user-control]")
        self.click(".ant-dropdown-menu-item")
        self.wait("return location.hash === '#/login' && !!document.querySelector('[data-testid=signin-form]')")

    # ---- flows ---------------------------------------------------------------------------------

    def test_1_sign_in(self):
        s = self.session
        self.assertEqual(s.execute("return navigator.language"), "zh-CN")
        self.assertEqual(s.execute("return location.hash"), "#/login")
        self.assertEqual(texts(s, "[data-testid=signin-submit]"), ["登录"])
        self.assertEqual(texts(s, ".signin-brand .ant-typography"), ["SD 卡采集与云端上传"])
        self.shoot("signin-zh.png")

        # Empty fields: a message under each, nothing sent.
        self.click("[data-testid=signin-submit]")
        self.wait_text(".ant-form-item-explain-error", "请输入邮箱")
        self.wait_text(".ant-form-item-explain-error", "请输入密码")
        self.assertEqual(self.standin.count("POST /api/v1/auth/login"), 0)

        # The language switch changes every text and is stored.
        self.choose_language("English")
        self.wait_text("label[for=username]", "Email")
        self.wait_text("label[for=password]", "Password")
        self.wait_text(".ant-checkbox-label", "Remember me")
        self.assertEqual(s.execute("return localStorage.getItem('tavik.language')"), "en")
        self.click("[data-testid=signin-submit]")
        self.wait_text(".ant-form-item-explain-error", "Enter your email")
        self.shoot("signin-en.png")

        # What the operator types can be copied out of a field (the clipboard hook reads it back).
        s.type_into("#username", "copy-me@example.com")
        s.chord(CTRL, "a")
        s.chord(CTRL, "c")
        self.assertTrue(wait_for(lambda: self.call("test", "clipboard") == {"ok": "copy-me@example.com"}),
                        self.call("test", "clipboard"))

        # A wrong password: the page's own text, the form keeps its values.
        self.sign_in(password="wrong")
        self.toast("Incorrect username or password")
        self.assertEqual(s.execute("return [document.getElementById('username').value, location.hash]"), [USER, "#/login"])

        # Success lands on the devices route inside the frame.
        self.sign_in()
        self.toast("Signed in")
        self.wait("return location.hash === '#/devices' && !!document.querySelector('[data-testid=header-title]')")
        self.wait_text("[data-testid=header-title]", "Devices")
        self.wait_text("[data-testid=tenant-tag]", "Tavik 测试组织")
        self.wait_text(".version-footer", "v1.1.0")
        self.assertEqual(texts(s, ".ant-menu-item .ant-menu-title-content"),
                         ["Devices", "Tasks", "Ingestion", "QC Stats", "Uploads", "History", "Settings"])

        # A reload restores the session without the form.
        s.reload()
        self.wait("return location.hash === '#/devices' && !!document.querySelector('[data-testid=header-title]')")
        self.assertEqual(s.execute("return !!document.querySelector('[data-testid=signin-form]')"), False)
        # Opening the sign-in route while signed in lands on the devices screen.
        s.execute("location.hash = '#/login'")
        self.wait("return location.hash === '#/devices'")

    def test_2_language_survives_a_reload(self):
        s = self.session
        self.choose_language("简体中文")
        self.wait_text("[data-testid=header-title]", "设备")
        self.assertEqual(texts(s, ".ant-menu-item .ant-menu-title-content"),
                         ["设备", "任务列表", "录制登记", "质检统计", "上传任务", "上传记录", "设置"])
        self.choose_language("English")
        self.wait_text("[data-testid=header-title]", "Devices")
        s.reload()
        self.wait_text("[data-testid=header-title]", "Devices")
        self.assertEqual(texts(s, "[data-testid=language-switch]"), ["English"])
        # An address that matches no route ends on the devices screen.
        s.execute("location.hash = '#/no-such-screen'")
        self.wait("return location.hash === '#/devices'")

    def test_3_organisation_dialog(self):
        s = self.session
        self.sign_out_from_header()
        # An account without an organisation of its own, whose list comes from the backend; the
        # backend refuses the first load.
        tenants = [{"id": "t-alpha", "name": "Alpha Lab", "code": "ALP"},
                   {"id": "t-beta", "name": "Beta Works", "code": ""},
                   {"id": "t-gamma", "name": "Gamma Field", "code": None}]
        self.standin.control("POST", "/__control/config", {"tenant_items": tenants, "profile": {
            "username": USER, "nickname": "", "avatar": "", "roles": [], "permissions": [],
            "tenant_id": None, "tenant_name": None, "tenant_code": None, "tenants": []}})
        self.standin.control("POST", "/__control/script", {"method": "GET", "path": "/api/v1/tenant/", "status": 200,
                                                          "body": {"code": 500, "msg": "tenant service down", "data": None}})
        self.sign_in()
        self.wait_text(".ant-modal-title", "Select organisation")
        # A module message travels as UNKNOWN and is shown as it came.
        self.toast("[500] tenant service down")
        self.wait("return !!document.querySelector('[data-testid=tenant-reload]')")
        # Escape and a click beside it leave it open.
        s.press(ESCAPE)
        self.click(".ant-modal-wrap", point=(1200, 760))
        time.sleep(0.4)
        self.assertEqual(texts(s, ".ant-modal-title"), ["Select organisation"])
        self.assertTrue(s.execute("return document.querySelector('[data-testid=tenant-confirm]').disabled"))
        # The reload control loads the list.
        asked = self.standin.count("GET /api/v1/tenant/")
        self.click("[data-testid=tenant-reload]")
        self.wait("return !document.querySelector('[data-testid=tenant-reload]') && !!document.querySelector('.ant-modal .ant-select')")
        self.assertGreater(self.standin.count("GET /api/v1/tenant/"), asked)
        self.shoot("tenant-dialog.png")

        # Typing filters the labels, ignoring case.
        self.click(".ant-modal .ant-select")
        self.wait("return document.querySelectorAll('.ant-select-item-option').length === 3")
        self.assertEqual(texts(s, ".ant-select-item-option"), ["Alpha Lab (ALP)", "Beta Works", "Gamma Field"])
        s.type_into(".ant-modal .ant-select input", "bETA")
        self.wait("return document.querySelectorAll('.ant-select-item-option').length === 1")
        self.assertEqual(texts(s, ".ant-select-item-option"), ["Beta Works"])
        self.click(".ant-select-item-option")
        self.wait("return !document.querySelector('[data-testid=tenant-confirm]').disabled")
        self.click("[data-testid=tenant-confirm]")
        self.wait("return !document.querySelector('.ant-modal-title')")
        self.wait_text("[data-testid=tenant-tag]", "Beta Works")
        # The name falls back to the user name when there is no nickname.
        self.wait_text(".user-name", USER)

        # Signed in again without an organisation: the previous list is gone and loads anew; the
        # dialog's own sign-out leaves it.
        self.sign_out_from_header()
        asked = self.standin.count("GET /api/v1/tenant/")
        self.sign_in()
        self.wait_text(".ant-modal-title", "Select organisation")
        self.wait("return !!document.querySelector('.ant-modal .ant-select')")
        self.assertGreater(self.standin.count("GET /api/v1/tenant/"), asked)
        self.click("[data-testid=tenant-logout]")
        self.wait("return location.hash === '#/login' && !!document.querySelector('[data-testid=signin-form]')")
        self.standin.control("POST", "/__control/config", {"profile": None, "tenant_items": None})
        self.sign_in()
        self.wait_text("[data-testid=tenant-tag]", "Tavik 测试组织")

    def test_4_quality_statistics(self):
        s = self.session
        now = int(time.time())
        records = [qc_record(now - 60, [(True, [], []), (False, ["NO_FRAMES", "PART_TOO_SHORT"], [])]),
                   qc_record(now - 86400 * 2, [(True, [], ["EYE_START_SKEW"]), (True, [], [])]),
                   qc_record(now - 86400 * 30, [], error="meta file unreadable")]
        fixture = os.path.join(self.root, "qc-import.json")
        with open(fixture, "w") as f:
            json.dump(records, f)

        s.execute("location.hash = '#/qc-stats'")
        self.wait_text("[data-testid=header-title]", "QC Stats")
        self.wait("return !!document.querySelector('[data-testid=qc-empty]')")
        self.assertTrue(s.execute("return document.querySelector('[data-testid=qc-export]').disabled"))

        # Import through the open dialog.
        self.assertEqual(self.call("test", "queue_dialog", {"answer": fixture}), {"ok": None})
        self.click("[data-testid=qc-import]")
        self.toast("Imported 3 quality-check records")
        self.wait("return !!document.querySelector('[data-testid=trend-chart]')")
        self.assertEqual(self.call("test", "last_dialog")["ok"]["filters"], [{"name": "JSON", "extensions": ["json"]}])
        figures = s.execute("return [...document.querySelectorAll('.ant-statistic')].map((e) => [e.querySelector('.ant-statistic-title').textContent, e.querySelector('.ant-statistic-content').textContent])")
        self.assertEqual(figures, [["Sessions checked", "3"], ["Parts checked", "4"], ["Part pass rate", "75.0%"],
                                   ["Failed parts", "1"], ["Risk-flagged parts", "1"], ["Unevaluated sessions", "1"]])
        self.assertEqual(s.execute("return [...document.querySelectorAll('[data-testid=qc-failure-bars] g[data-code]')].map((g) => g.dataset.code)"),
                         ["NO_FRAMES", "PART_TOO_SHORT"])
        bars = s.execute("return [...document.querySelectorAll('.trend-bar')].map((b) => Number(b.dataset.sessions))")
        self.assertEqual(len(bars), 14)
        self.assertEqual(sum(bars), 2)
        self.shoot("qc-stats-light.png")

        # Export through the save dialog, accepting the name it offers.
        self.call("test", "queue_dialog", {"answer": {"acceptDefault": True}})
        self.click("[data-testid=qc-export]")
        name = f"qc-history-{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}.json"
        target = os.path.join(self.documents, name)
        self.toast(f"Exported to {target}")
        dialog = self.call("test", "last_dialog")["ok"]
        self.assertEqual((dialog["kind"], dialog["folder"], dialog["name"]), ("save", self.documents, name))
        with open(target) as f:
            self.assertEqual(len(json.load(f)), 3)
        # A cancelled dialog ends quietly.
        self.call("test", "queue_dialog", {"answer": None})
        self.click("[data-testid=qc-import]")
        time.sleep(0.5)
        self.assertEqual(texts(s, "[data-testid=qc-sessions] .ant-statistic-content"), ["3"])

        # Dark theme (the setting is stored; its screen comes later).
        s.execute("localStorage.setItem('tavik.settings', JSON.stringify({state: {theme: 'dark'}, version: 0}))")
        s.reload()
        self.wait("return document.documentElement.dataset.theme === 'dark' && !!document.querySelector('[data-testid=trend-chart]')")
        background = s.execute("return getComputedStyle(document.querySelector('.ant-card')).backgroundColor")
        self.assertNotIn(background, ("rgb(255, 255, 255)", "rgba(0, 0, 0, 0)"))
        self.shoot("qc-stats-dark.png")

        # Clear after confirming.
        self.click("[data-testid=qc-clear]")
        self.wait_text(".ant-modal-confirm-title", "Clear statistics")
        self.click(".ant-modal-confirm-btns .ant-btn-dangerous")
        self.toast("Quality-check history cleared")
        self.wait("return !!document.querySelector('[data-testid=qc-empty]')")
        self.assertEqual(self.session.execute_async(
            "const done = arguments[0]; window.__TAVIK__.invoke('list_quality_checks', {}).then(done, done)"), [])
        s.execute("localStorage.removeItem('tavik.settings')")


    def test_5_expired_session_on_a_command_returns_to_sign_in(self):
        s = self.session
        # The tasks screen loads the personal tasks as it opens; the backend refuses the token.
        self.standin.control("POST", "/__control/script", {
            "method": "GET", "path": "/api/v1/personal-task/my-tasks", "status": 401,
            "body": {"code": 401, "msg": "unauthorized", "data": None}})
        s.execute("location.hash = '#/tasks'")
        self.toast("Your session expired. Please sign in again.")
        self.wait("return location.hash === '#/login' && !!document.querySelector('[data-testid=signin-form]')")
        # Only the page's session is dropped; the native one stays.
        native = s.execute_async("const done = arguments[0]; window.__TAVIK__.invoke('current_session', {}).then(done, done)")
        self.assertEqual((native or {}).get("user", {}).get("username"), USER, native)
        self.sign_in()
        self.wait("return location.hash === '#/devices' && !!document.querySelector('[data-testid=header-title]')")


class LanguageFromEnvironment(unittest.TestCase):
    def test_english_environment_starts_in_english(self):
        with driver_in_own_folders("tavik-page-en-", "page-en-program.log", LANG="en_US.UTF-8", LANGUAGE=None,
                                   LC_ALL=None, LC_MESSAGES=None) as (driver, _):
            session = driver.new_session(BINARY, ["--automation", "--keyring", "memory"])
            session.wait_for("return !!document.querySelector('[data-testid=signin-form]')", timeout=60)
            self.assertEqual(session.execute("return navigator.language"), "en-US")
            session.wait_for("return document.querySelector('label[for=username]').textContent === 'Email'")
            self.assertIsNone(session.execute("return localStorage.getItem('tavik.language')"))
            session.close_window()
            session.delete()


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def qc_record(checked_at, parts, error=None):
    """A quality-history record; `parts` holds (passed, failures, warnings) per part."""
    folder = f"/media/sd/KSX_1_{checked_at}"
    return {"id": str(uuid.uuid4()), "source": folder, "path": folder, "name": f"KSX_1_{checked_at}",
            "parts": [{"part": f"part{i + 1}", "path": f"{folder}/part{i + 1}", "passed": ok, "failures": failures,
                       "warnings": warnings, "detail": "", "warningDetail": "", "missingFiles": []}
                      for i, (ok, failures, warnings) in enumerate(parts)],
            "missingFiles": [], "hasUploadable": any(ok for ok, _, _ in parts), "error": error, "checkedAt": checked_at}


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        sys.exit("set TAVIK_DESKTOP_BINARY to the tavik-desktop-tool test build")
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(verbosity=2)
