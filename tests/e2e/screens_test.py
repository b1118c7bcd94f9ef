#!/usr/bin/env python3
"""The uploads, history and settings screens and the update dialog in the desktop program's real
window, driven through WebKitWebDriver against the stand-in backend and object store: tasks held
at the store's gate are paused, resumed and cancelled; a record's report is retried, its objects
verified and its local files cleaned up; the upload setting round trip, the log export, and an
update from the check to the recorded installer launch (which ends the program, so it comes last).

Needs what page_test.py needs. Screenshots go to TAVIK_E2E_ARTIFACTS."""
import hashlib
import json
import os
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import page_test  # noqa: E402
from page_test import StandIn, texts, wait_for  # noqa: E402
from shell_test import ARTIFACTS, BINARY, isolated_env  # noqa: E402
from webdriver import WebDriver, WebDriverError  # noqa: E402

SESSION = "KSX_SN0001_20260301_101500"
CONFIG = {"multipart_threshold": 16777216, "chunk_size": 8388608, "part_concurrency": 4,
          "file_concurrency": 3, "max_retries": 0, "max_concurrent_tasks": 1}
PACKAGE = "/releases/tavik-desktop-tool_1.2.0_amd64.deb"
PACKAGE_SIZE = 3 * 1024 * 1024


class ScreenFlows(page_test.WindowHelpers, unittest.TestCase):
    """One program for flows that follow one another; their names carry their order."""

    # The window helpers of the sign-in flows (the module is imported whole so that its own
    # tests are not collected here).
    call = page_test.PageFlows.call
    sign_in = page_test.PageFlows.sign_in
    tearDownClass = page_test.PageFlows.__dict__["tearDownClass"]

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavik-screens-")
        cls.env = isolated_env(cls.root)
        cls.env.update(LANG="en_US.UTF-8")
        for k in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            cls.env.pop(k, None)
        cls.documents = os.path.join(cls.root, "Documents")
        os.makedirs(cls.documents)
        with open(os.path.join(cls.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOCUMENTS_DIR="{cls.documents}"\n')
        cls.standin = StandIn(cls.root)
        ports = cls.standin.ports
        cls.endpoint = ports["endpoint"]
        # Stands in for pkexec: records its arguments and succeeds.
        cls.launched = os.path.join(cls.root, "launched.txt")
        cls.launcher = os.path.join(cls.root, "pkexec")
        with open(cls.launcher, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{cls.launched}'\nexit 0\n")
        os.chmod(cls.launcher, 0o755)
        cls.drive = os.path.join(cls.root, "drive")
        cls.driver = WebDriver(env=cls.env, log_path=os.path.join(ARTIFACTS, "screens-program.log"))
        cls.session = cls.driver.new_session(BINARY, [
            "--automation", "--keyring", "memory", "--base-url", cls.standin.backend, "--ca-file", ports["ca_file"],
            "--connect-to", f":443:127.0.0.1:{ports['store_port']}", "--installer-launcher", cls.launcher])
        cls.wait("return !!document.querySelector('[data-testid=signin-form]')")

    # ---- helpers -------------------------------------------------------------------------------

    def invoke(self, command, args=None):
        """A native command from the page's side: {"ok": result} or {"err": failure}."""
        return self.session.execute_async("""
            const [command, args, done] = arguments;
            window.__TAVIK__.invoke(command, args).then((ok) => done({ ok }), (err) => done({ err }));
        """, command, args or {})

    def ok(self, command, args=None):
        answer = self.invoke(command, args)
        self.assertIn("ok", answer, f"{command}: {answer}")
        return answer["ok"]

    def store(self, method, path, body=None):
        return self.standin.control(method, "/__control/store/" + path, body)

    def files(self, folder, names):
        """Small text files under the drive; returns the upload file inputs with their keys."""
        inputs = []
        for name in names:
            path = os.path.join(self.drive, folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(f"ts,value\n1,{name}\n")
            inputs.append({"path": path, "relativeKey": f"{folder}/{name}"})
        return inputs

    def start(self, inputs):
        return self.ok("start_upload", {"request": {"files": inputs, "basePath": self.drive, "prefix": "e2e",
                                                    "skipExisting": False, "deleteAfterUpload": False}})

    def card(self, task_id, css=""):
        return f'[data-task-id="{task_id}"] {css}'.strip()

    def task_status(self, task_id, label):
        self.wait_text(self.card(task_id, "[data-testid=task-status]"), label)

    def confirm_danger(self, title):
        self.wait_text(".ant-modal-confirm-title", title)
        self.click(".ant-modal-confirm-btns .ant-btn-dangerous")

    def badge(self, count):
        """Waits for the uploads entry's badge to show `count` (hidden at 0)."""
        self.wait("const c = document.querySelector('.ant-menu .ant-badge .ant-scroll-number'); "
                  "return (c ? c.getAttribute('title') : '0') === arguments[0]", str(count))

    def go(self, route, title):
        self.session.execute(f"location.hash = '#/{route}'")
        self.wait_text("[data-testid=header-title]", title)

    def record_menu(self, record_id, item):
        self.wait(f"return !document.querySelector('[data-record-id=\"{record_id}\"] [data-testid=record-menu]').disabled")
        self.click(f'[data-record-id="{record_id}"] [data-testid=record-menu]')
        self.click(".ant-dropdown-menu-item", text=item)

    def history_row(self, record_id, testid):
        return texts(self.session, f'[data-record-id="{record_id}"] [data-testid={testid}]')

    # ---- flows ---------------------------------------------------------------------------------

    def test_1_uploads(self):
        s = self.session
        self.sign_in()
        self.wait("return location.hash === '#/devices' && !!document.querySelector('[data-testid=header-title]')")
        self.ok("set_upload_config", {"config": CONFIG})
        self.go("uploads", "Uploads")
        self.wait("return !!document.querySelector('[data-testid=uploads-empty]')")
        self.assertTrue(s.execute("return document.querySelector('[data-testid=uploads-clear]').disabled"))

        # A slow store: the first task's objects wait at the gate; one slot, so the second task
        # waits for it without a word.
        self.store("POST", "hold", {"op": "put_object"})
        self.go("devices", "Devices")
        running = self.start(self.files("a", [f"f{i}.csv" for i in range(6)]))
        self.assertTrue(wait_for(lambda: self.store("GET", "held").get("put_object", 0) >= 1))
        pending = self.start(self.files("b", ["only.csv"]))
        self.assertEqual(self.ok("get_upload_task", {"taskId": pending})["status"], "pending")

        # Opening the screen reads the list: the queued task shows too.
        self.go("uploads", "Uploads")
        self.task_status(running, "Uploading")
        self.task_status(pending, "Pending")
        self.badge(2)
        self.assertEqual(s.execute("return [...document.querySelectorAll('[data-testid=upload-card]')].map((e) => e.dataset.taskId)"),
                         [pending, running])
        self.wait_text(self.card(running, "[data-testid=task-files]"), "0 / 6 files")
        self.shoot("uploads-running.png")

        self.click(self.card(running, "[data-testid=task-pause]"))
        self.task_status(running, "Paused")
        self.assertEqual(texts(s, self.card(running, ".upload-card-head button")), ["Resume", "Cancel", "View details"])
        self.badge(1)
        self.click(self.card(running, "[data-testid=task-resume]"))
        self.task_status(running, "Uploading")
        self.badge(2)

        self.click(self.card(running, "[data-testid=task-cancel]"))
        self.confirm_danger("Cancel task")
        self.store("POST", "release", {"op": "put_object"})
        self.task_status(running, "Cancelled")
        self.task_status(pending, "Completed")
        self.wait_text(self.card(pending, "[data-testid=task-files]"), "1 / 1 files")
        self.badge(0)
        self.assertEqual(self.ok("get_upload_task", {"taskId": running})["status"], "cancelled")
        self.shoot("uploads.png")

        # The drawer lists the task's files.
        self.click(self.card(pending, "[data-testid=task-details]"))
        self.wait("return document.querySelectorAll('[data-testid=task-files-table] tbody tr.ant-table-row').length === 1")
        self.assertIn("Completed", texts(s, "[data-testid=task-files-table] tbody tr.ant-table-row")[0])
        self.shoot("upload-task-drawer.png")
        self.click(".ant-drawer-close")
        self.wait("return !document.querySelector('[data-testid=task-files-table]')")

        self.click("[data-testid=uploads-clear]")
        self.toast("Cleared 2 tasks")
        self.wait("return !!document.querySelector('[data-testid=uploads-empty]')")
        self.assertEqual(self.ok("list_upload_tasks"), [])

    def test_2_history(self):
        s = self.session
        # One session whose report the platform refuses, and one object the store refuses.
        inputs = self.files(SESSION, ["part1/imu.csv", "part1/left_ts.csv", "part1/right_ts.csv"])
        storage = self.ok("active_storage_config")
        base = "/".join(p for p in (storage["prefix"], "e2e", SESSION) if p)
        bad_key = f"{base}/part1/right_ts.csv"
        self.store("POST", "fault", {"op": "put_object", "key": bad_key, "status": 500, "times": 1})
        self.standin.control("POST", "/__control/script", {"method": "PUT", "path": "/api/v1/data/upload_result",
                                                          "status": 200, "times": 1,
                                                          "body": {"code": 500, "msg": "report store down", "data": None}})
        record = self.start(inputs)
        self.task_status(record, "Partially failed")
        self.wait("return !!document.querySelector('[data-testid=report-failed-banner]')")
        self.assertEqual(texts(s, self.card(record, "[data-testid=task-report-failed]")), ["report failed"])
        self.shoot("uploads-report-failed.png")
        self.click(self.card(record, "[data-testid=report-failed-history]"))
        self.wait_text("[data-testid=header-title]", "History")
        self.wait(f"return !!document.querySelector('[data-record-id=\"{record}\"] [data-testid=record-reported]')")
        self.assertEqual(self.history_row(record, "record-reported"), ["0/1"])
        self.assertEqual(self.history_row(record, "record-status"), ["Partially failed"])
        self.assertTrue(self.history_row(record, "record-files")[0].startswith("2/3-1"))

        # Retry report: refused once more, then accepted.
        self.standin.control("POST", "/__control/script", {"method": "PUT", "path": "/api/v1/data/upload_result",
                                                          "status": 200, "times": 1,
                                                          "body": {"code": 500, "msg": "still down", "data": None}})
        self.record_menu(record, "Retry report")
        self.toast("Reported 0/1; some still failed")
        self.record_menu(record, "Retry report")
        self.toast("Reported 1 session(s) successfully")
        self.wait(f"return document.querySelector('[data-record-id=\"{record}\"] [data-testid=record-reported]').textContent === '1/1'")

        # The sessions expand under the row.
        self.click(f'[data-record-id="{record}"] [data-testid=record-expand]')
        self.wait("return !!document.querySelector('[data-testid=history-sessions]')")
        self.assertEqual(s.execute("return [...document.querySelectorAll('[data-testid=history-sessions] [data-address]')].map((e) => e.dataset.address)"),
                         [f"tos://{storage['bucket']}/{base}"])

        # Verify after an object went missing from the bucket.
        self.store("DELETE", f"object?bucket={storage['bucket']}&key={base}/part1/imu.csv")
        self.record_menu(record, "Verify TOS")
        self.wait("return !!document.querySelector('[data-testid=verify-summary]')")
        counts = s.execute("const e = document.querySelector('[data-testid=verify-counts]'); return [e.textContent, e.className]")
        self.assertRegex(counts[0], r"^Found 1/\d; missing [12], size mismatch 0, check failed 0$")
        self.assertIn("ant-typography-danger", counts[1])
        self.assertTrue(s.execute("return !!document.querySelector('[data-testid=verify-examples]')"))
        self.shoot("history-verify.png")
        self.click(".ant-modal-confirm-btns .ant-btn")
        self.wait("return !document.querySelector('[data-testid=verify-summary]')")

        # Clean-up deletes the confirmed files on disk and keeps the one that failed.
        self.record_menu(record, "Delete local files")
        self.confirm_danger("Delete local files")
        self.wait("return [...document.querySelectorAll('.ant-message-notice')].some((e) => e.textContent.startsWith('Deleted 2 file(s)'))")
        for name, kept in (("imu.csv", False), ("left_ts.csv", False), ("right_ts.csv", True)):
            self.assertEqual(os.path.exists(os.path.join(self.drive, SESSION, "part1", name)), kept, name)

        # Retrying the failed file starts a task at once visible on the uploads screen.
        self.record_menu(record, "Retry failed files")
        self.toast("Retrying 1 failed file(s) — check the uploads page for progress")
        tasks = self.ok("list_upload_tasks")
        retried = [t for t in tasks if t["id"] != record]
        self.assertEqual(len(retried), 1)
        self.assertEqual(retried[0]["bucket"], storage["bucket"])
        self.assertTrue(wait_for(lambda: self.ok("get_upload_task", {"taskId": retried[0]["id"]})["status"] == "completed"))
        keys = {o["key"] for o in self.store("GET", "objects")}
        self.assertIn(bad_key, keys)

        # The record's drawer with its files and reports.
        self.record_menu(record, "View details")
        self.wait("return !!document.querySelector('[data-testid=record-drawer]')")
        self.wait_text(".ant-drawer .ant-tabs-tab", "Files (3)")
        self.wait_text(".ant-drawer .ant-tabs-tab", "Reports (1)")
        self.shoot("history-drawer.png")
        self.click(".ant-drawer-close")
        self.wait("return !document.querySelector('[data-testid=record-drawer]')")
        self.shoot("history.png")

        # Clear the history after confirming.
        self.click("[data-testid=history-clear]")
        self.confirm_danger("Clear history")
        self.toast("Upload history cleared")
        self.assertEqual(self.ok("list_upload_history"), [])

    def test_3_settings(self):
        s = self.session
        self.go("settings", "Settings")
        self.wait_text("[data-testid=settings-version]", "1.1.0")
        self.assertRegex(texts(s, "[data-testid=settings-platform]")[0], r"^\w+ \S+")
        self.wait("return !document.querySelector('#max-concurrent-tasks').disabled && document.querySelector('#max-concurrent-tasks').value === '1'")

        # Typing does not save; Enter does, and only the whole value.
        s.type_into("#max-concurrent-tasks", "15", replace=True)
        time.sleep(0.5)
        self.assertFalse(s.execute("return document.querySelector('#max-concurrent-tasks').disabled"))
        self.assertEqual(self.ok("get_upload_config")["max_concurrent_tasks"], 1)
        s.press("\ue007")
        self.assertTrue(wait_for(lambda: self.ok("get_upload_config")["max_concurrent_tasks"] == 15))
        # Out of range is brought into it; the rest of the settings go back as they came.
        s.type_into("#max-concurrent-tasks", "99", replace=True)
        s.press("\ue007")
        self.assertTrue(wait_for(lambda: self.ok("get_upload_config") == {**CONFIG, "max_concurrent_tasks": 20}),
                        self.ok("get_upload_config"))
        self.wait("return document.querySelector('#max-concurrent-tasks').value === '20'")
        # An emptied field sends nothing.
        s.type_into("#max-concurrent-tasks", "\ue003", replace=True)
        s.press("\ue004")
        time.sleep(0.5)
        self.assertEqual(self.ok("get_upload_config")["max_concurrent_tasks"], 20)
        # The step arrow commits at once.
        s.type_into("#max-concurrent-tasks", "12", replace=True)
        s.press("\ue007")
        self.assertTrue(wait_for(lambda: self.ok("get_upload_config")["max_concurrent_tasks"] == 12))
        # Pressed by events, not a click: held past the repeat delay, the arrow would step twice.
        down, _, _ = s.ready(".ant-input-number-action-down")
        s.execute("""const down = arguments[0];
                     down.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
                     down.dispatchEvent(new MouseEvent('mouseup', {bubbles: true}));""", down)
        self.assertTrue(wait_for(lambda: self.ok("get_upload_config")["max_concurrent_tasks"] == 11))
        s.reload()
        self.wait("return document.querySelector('#max-concurrent-tasks')?.value === '11'")

        # Runtime log export under the offered name in the documents folder.
        self.call("test", "queue_dialog", {"answer": {"acceptDefault": True}})
        self.click("[data-testid=settings-export-logs]")
        self.wait("return [...document.querySelectorAll('.ant-message-notice')].some((e) => e.textContent.startsWith('Runtime logs exported: '))")
        dialog = self.call("test", "last_dialog")["ok"]
        self.assertEqual((dialog["kind"], dialog["folder"]), ("save", self.documents))
        self.assertRegex(dialog["name"], r"^tavik-runtime-log-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log$")
        self.assertEqual(dialog["filters"], [{"name": "Log", "extensions": ["log", "txt"]}])
        with open(os.path.join(self.documents, dialog["name"])) as f:
            head = f.read().split("\n")[:4]
        self.assertEqual(head[:2], ["Tavik Desktop Tool runtime log export", "version: 1.1.0"])
        self.assertTrue(head[2].startswith("exported_at: "))

        # Theme and language.
        self.click("[data-testid=settings-theme] label:has(input[value=dark])")
        self.wait("return document.documentElement.dataset.theme === 'dark'")
        self.shoot("settings-dark.png")
        self.click("[data-testid=settings-theme] label:has(input[value=light])")
        self.wait("return document.documentElement.dataset.theme === 'light'")
        self.click("[data-testid=settings-language]")
        self.click(".ant-select-item", text="简体中文")
        self.wait_text("[data-testid=header-title]", "设置")
        self.assertEqual(s.execute("return localStorage.getItem('tavik.language')"), "zh-CN")
        self.click("[data-testid=settings-language]")
        self.click(".ant-select-item", text="English")
        self.wait_text("[data-testid=header-title]", "Settings")
        self.shoot("settings.png")

    def offer(self, checksum, url):
        self.standin.control("POST", "/__control/config", {"ota_check": {
            "current_version": "v1.1.0", "latest_version": "v1.2.0", "need_upgrade": True,
            "message": "a new version is available", "release_id": "rel-12", "download_url": url,
            "checksum": checksum, "release_notes": "Faster uploads\nFixes"}})

    def check_and_open_confirmation(self):
        self.click("[data-testid=settings-check-update]")
        self.toast("New version v1.2.0 available")
        self.wait_text("[data-testid=settings-update-available]", "New version v1.2.0 available")
        self.click("[data-testid=settings-update-now]")
        self.wait("return !!document.querySelector('[data-testid=update-confirm]')")

    def test_9_update(self):
        s = self.session
        self.go("settings", "Settings")
        self.click("[data-testid=settings-check-update]")
        self.toast("You are on the latest version")

        req = urllib.request.Request(
            f"{self.standin.control_url}/__control/store/download?path={PACKAGE}&fill={PACKAGE_SIZE}&piece=65536&pause_ms=150",
            data=b"", method="PUT")
        with urllib.request.urlopen(req, timeout=10) as resp:
            served = json.loads(resp.read())
        url = f"https://dl.{self.endpoint}{PACKAGE}"

        # No checksum: the warning stands and the action is off.
        self.offer(None, url)
        self.check_and_open_confirmation()
        self.wait_text("[data-testid=update-no-checksum]", "No checksum provided; the installer's integrity cannot be verified")
        self.assertTrue(s.execute("return document.querySelector('[data-testid=update-confirm-ok]').disabled"))
        self.click(".ant-modal-footer .ant-btn:not(.ant-btn-primary)")
        self.wait("return !document.querySelector('[data-testid=update-confirm]')")

        # A checksum that does not match: the failed phase, its retry, and closing it.
        self.offer("0" * 64, url)
        self.check_and_open_confirmation()
        self.assertEqual(texts(s, "[data-testid=update-source]"), [f"dl.{self.endpoint}"])
        self.assertEqual(texts(s, "[data-testid=update-checksum]"), ["0" * 64])
        self.shoot("update-confirm.png")
        self.click("[data-testid=update-confirm-ok]")
        self.wait("return document.querySelector('[data-testid=update-dialog]')?.dataset.phase === 'failed'", timeout=60)
        error = texts(s, "[data-testid=update-error]")[0]
        self.assertTrue(error.startswith("Update failed: downloaded installer failed checksum verification"), error)
        self.shoot("update-failed.png")
        downloads = self.store("GET", "counters").get("download", 0)
        self.click("[data-testid=update-retry]")
        self.wait(f"return document.querySelector('[data-testid=update-dialog]')?.dataset.phase === 'failed' && "
                  f"document.querySelector('[data-testid=update-error]').textContent === {json.dumps(error)}", timeout=60)
        self.assertEqual(self.store("GET", "counters").get("download", 0), downloads + 1)
        self.click(".ant-modal-close")
        self.wait("return !document.querySelector('[data-testid=update-dialog]')")
        self.assertFalse(os.path.exists(self.launched))

        # The right checksum: progress, then the recorded launcher, and the program ends.
        self.offer(served["sha256"], url)
        self.check_and_open_confirmation()
        self.click("[data-testid=update-confirm-ok]")
        self.program_ended = True
        # The program quits once the installer starts, so the bar is read while the download runs.
        seen, bars = [], []
        deadline = time.monotonic() + 60
        while not os.path.exists(self.launched) and time.monotonic() < deadline:
            try:
                bar = s.execute("const d = document.querySelector('[data-testid=update-dialog]'); "
                                "const p = d?.querySelector('[data-testid=update-progress]'); "
                                "return d ? [d.dataset.phase, p?.classList.contains('ant-progress-show-info') ?? false, "
                                "Number(p?.getAttribute('aria-valuenow') ?? -1)] : null")
            except WebDriverError:
                break  # the program has ended
            if bar not in bars:
                bars.append(bar)
            if bar and bar[0] == "installing" and bar[1] and 0 < bar[2] < 100:
                seen.append(bar[2])
                if len(seen) == 1:
                    try:
                        self.shoot("update-progress.png")
                    except WebDriverError:
                        break  # the download ended and the program with it while the picture was taken
            time.sleep(0.1)
        self.assertTrue(seen, f"no download progress shown; saw {bars}")
        self.assertEqual(seen, sorted(seen))
        self.assertTrue(wait_for(lambda: os.path.exists(self.launched), timeout=60), "the installer was not launched")
        time.sleep(0.2)
        with open(self.launched) as f:
            args = f.read().split("\n")
        installer = [a for a in args if a.endswith(".deb")]
        self.assertEqual(len(installer), 1, args)
        with open(installer[0], "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), served["sha256"])


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        sys.exit("set TAVIK_DESKTOP_BINARY to the tavik-desktop-tool test build")
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(verbosity=2)
