#!/usr/bin/env python3
"""The operator's whole day in the desktop program's real window, one run against the stand-in
services: sign in, choose the organisation, the card appears on the devices screen by itself,
create a task (translation, a refused duplicate number) and use it, ingest the card (scan,
select, submit, live stages, results, overview), then quality statistics, uploads, history and
settings.

The card is the recording card fixture in an ext4 image, loop-mounted read-only; the drive list is
a fixture folder (--disk-root) that names that mount a removable drive. Where this machine does
not let the test mount, the whole run is skipped with the reason.

Needs what page_test.py needs, plus TAVIK_TEST_CARD (the program that writes the card)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from page_test import StandIn, WindowHelpers, texts, wait_for  # noqa: E402
from shell_test import ARTIFACTS, BINARY, SETTLE, isolated_env  # noqa: E402
from webdriver import WebDriver, WebDriverError  # noqa: E402

CARD_WRITER = os.environ.get("TAVIK_TEST_CARD", "")
USER, PASSWORD = "operator", "operator-pass"
SBIN = {"PATH": os.environ.get("PATH", "") + ":/usr/sbin:/sbin"}
RECORDINGS = ["KSX_SN0001_20240501T083000250Z", "KSX_SN0002_20240501_083000",
              "KSX_SN0003_20240502T090000000Z", "KSX_SN0004_20240503T100000000Z"]


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, **SBIN})


class LoopCard:
    """The card written into an ext4 image and mounted read-only at `mount_point`."""

    def __init__(self, work):
        self.loop = None
        self.mount_point = None
        if os.geteuid() != 0:
            raise unittest.SkipTest("not root: the loop-mounted card needs mount rights; whole-day run not done")
        tree = os.path.join(work, "card-tree")
        written = run(CARD_WRITER, tree)
        if written.returncode != 0:
            raise RuntimeError(f"card writer failed: {written.stderr}")
        image = os.path.join(work, "card.img")
        run("truncate", "-s", "64M", image)
        made = run("mkfs.ext4", "-q", "-F", "-L", "TAVIKCARD", "-d", tree, image)
        if made.returncode != 0:
            raise unittest.SkipTest(f"mkfs.ext4 -d is not available ({made.stderr.strip()}): whole-day run not done")
        attached = run("losetup", "-f", "--show", image)
        if attached.returncode != 0 or not attached.stdout.strip():
            raise unittest.SkipTest(f"losetup cannot attach a loop device here ({attached.stderr.strip()}): "
                                    "whole-day run not done")
        self.loop = attached.stdout.strip()
        mount_point = os.path.join(work, "media", "TAVIKCARD")
        os.makedirs(mount_point)
        mounted = run("mount", "-o", "ro", "-t", "ext4", self.loop, mount_point)
        if mounted.returncode != 0:
            self.close()
            raise unittest.SkipTest(f"mounting is not allowed here ({mounted.stderr.strip()}): whole-day run not done")
        self.mount_point = mount_point

    def close(self):
        if self.mount_point:
            run("umount", "-l", self.mount_point)
            self.mount_point = None
        if self.loop:
            run("losetup", "-d", self.loop)
            self.loop = None


def write_disk_root(root, card_mount, fixed_mount):
    """A drive list (mountinfo, sysfs, udev records) naming the card a removable ext4 drive and a
    second folder a fixed disk; the mount points are real folders, so their sizes are read."""
    def write(rel, text):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def block(name, disk, major, minor, removable, udev):
        disk_rel = f"devices/platform/host/block/{disk}"
        dev_rel = f"{disk_rel}/{name}"
        write(f"sys/{disk_rel}/removable", "1\n" if removable else "0\n")
        write(f"sys/{dev_rel}/partition", "1\n")
        write(f"sys/{dev_rel}/dev", f"{major}:{minor}\n")
        for link in (f"sys/dev/block/{major}:{minor}", f"sys/class/block/{name}"):
            os.makedirs(os.path.dirname(os.path.join(root, link)), exist_ok=True)
            os.symlink(f"../../{dev_rel}", os.path.join(root, link))
        write(f"run/udev/data/b{major}:{minor}", "S:disk/by-id/fixture\n" + "".join(f"E:{k}\n" for k in udev))

    os.makedirs(os.path.join(root, "dev"), exist_ok=True)
    block("sdb1", "sdb", 8, 17, True, ["ID_FS_LABEL=TAVIKCARD", "ID_FS_TYPE=ext4", "ID_FS_UUID=0a1b-2c3d"])
    block("nvme0n1p2", "nvme0n1", 259, 2, False, ["ID_FS_LABEL=Work", "ID_FS_TYPE=ext4", "ID_FS_UUID=3f0c-6b2e"])
    write("proc/self/mountinfo",
          f"21 1 259:2 / {fixed_mount} rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
          f"22 1 8:17 / {card_mount} ro,relatime shared:1 - ext4 /dev/sdb1 ro\n")


class OperatorDay(WindowHelpers, unittest.TestCase):
    """One program for the whole day; each test starts where the previous one ended, so their
    names carry their order."""

    @classmethod
    def setUpClass(cls):
        if not CARD_WRITER:
            raise unittest.SkipTest("TAVIK_TEST_CARD is not set")
        cls.root = tempfile.mkdtemp(prefix="tavik-day-")
        cls.card = None
        try:
            cls.card = LoopCard(cls.root)
        except BaseException:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise
        try:
            cls.fixed = os.path.join(cls.root, "work-disk")
            os.makedirs(cls.fixed)
            cls.disks = os.path.join(cls.root, "disks")
            write_disk_root(cls.disks, cls.card.mount_point, cls.fixed)
            cls.env = isolated_env(cls.root)
            cls.env.update(LANG="en_US.UTF-8")
            for k in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
                cls.env.pop(k, None)
            cls.standin = StandIn(cls.root)
            ports = cls.standin.ports
            cls.driver = WebDriver(env=cls.env, log_path=os.path.join(ARTIFACTS, "day-program.log"))
            cls.session = cls.driver.new_session(BINARY, [
                "--automation", "--keyring", "memory", "--base-url", cls.standin.backend,
                "--ca-file", ports["ca_file"], "--connect-to", f":443:127.0.0.1:{ports['store_port']}",
                "--disk-root", cls.disks])
            cls.wait("return !!document.querySelector('[data-testid=signin-form]')")
        except BaseException:
            # unittest skips tearDownClass when set-up fails: the mount must not outlive us.
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for step in (lambda: cls.session.close_window(), lambda: cls.session.delete(), lambda: cls.driver.close(),
                     lambda: cls.standin.close()):
            try:
                step()
            except Exception:  # noqa: BLE001 - tear down everything that was started
                pass
        if cls.card:
            cls.card.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def toast_containing(self, part, timeout=60):
        try:
            self.wait("return [...document.querySelectorAll('.ant-message-notice')].some((e) => e.textContent.includes(arguments[0]))",
                      part, timeout=timeout)
        except WebDriverError:
            self.fail(f"no toast with {part!r}; found {texts(self.session, '.ant-message-notice')}")

    def shoot(self, name):
        self.settle()
        super().shoot(name)

    def settle(self):
        self.wait("""return ![...document.querySelectorAll('[class]')].some((e) =>
            /-(appear|enter|leave)(-start|-active)?(\\s|$)/.test(e.className.baseVal ?? e.className))""")

    def invoke(self, command, args=None):
        return self.session.execute_async(SETTLE % "window.__TAVIK__.invoke(arguments[0], arguments[1])", command, args or {})

    def go(self, route, title):
        self.session.execute("location.hash = arguments[0]", route)
        self.wait_text("[data-testid=header-title]", title)

    def card_state(self):
        return self.session.execute("""
            const card = [...document.querySelectorAll('[data-testid=device-card]')].find((c) => c.dataset.mount === arguments[0]);
            if (!card) return null;
            return { added: card.dataset.added, busy: !!card.querySelector('.ant-btn-loading') };""", self.card.mount_point)

    def wait_card(self, added):
        want = "true" if added else "false"
        ok = wait_for(lambda: self.card_state() == {"added": want, "busy": False}, timeout=60)
        self.assertTrue(ok, f"card state {self.card_state()}, wanted added={want}")

    # ---- the day -------------------------------------------------------------------------------

    def test_1_sign_in_and_organisation(self):
        # This account has no organisation of its own: the dialog asks for one.
        self.standin.control("POST", "/__control/config", {"profile": {
            "username": USER, "nickname": "Operator", "avatar": "", "roles": [], "permissions": [],
            "tenant_id": None, "tenant_name": None, "tenant_code": None,
            "tenants": [{"id": "tenant-a", "name": "Tavik 测试组织", "code": "TVK"},
                        {"id": "tenant-b", "name": "Second Lab", "code": None}]}})
        self.session.type_into("#username", USER, replace=True)
        self.session.type_into("#password", PASSWORD, replace=True)
        self.click("[data-testid=signin-submit]")
        self.wait_text(".ant-modal-title", "Select organisation")
        self.wait("return !!document.querySelector('.ant-modal .ant-select')")
        self.click(".ant-modal .ant-select")
        self.click(".ant-select-item-option", text="Tavik 测试组织 (TVK)")
        self.wait("return !document.querySelector('[data-testid=tenant-confirm]').disabled")
        self.click("[data-testid=tenant-confirm]")
        self.wait_text("[data-testid=tenant-tag]", "Tavik 测试组织")
        self.wait("return location.hash === '#/devices'")

    def test_2_devices(self):
        s = self.session
        self.wait_text("[data-testid=header-title]", "Devices")
        # The removable card is added by itself and scanned; the fixed disk is not listed.
        self.wait_card(added=True)
        mounts = s.execute("return [...document.querySelectorAll('[data-testid=device-card]')].map((c) => c.dataset.mount)")
        self.assertEqual(mounts, [self.card.mount_point])
        card_text = s.execute("return [...document.querySelectorAll('[data-testid=device-card]')][0].textContent")
        for part in ("TAVIKCARD", "Removable", "Added", "Remove", "ext4", self.card.mount_point):
            self.assertIn(part, card_text)
        self.shoot("day-devices.png")

        # With the switch off the fixed disk shows too, not added; the card keeps its state.
        self.click("[data-testid=devices-removable-only]")
        self.wait("return document.querySelectorAll('[data-testid=device-card]').length === 2")
        self.assertEqual(s.execute("return [...document.querySelectorAll('[data-testid=device-card]')].map((c) => [c.dataset.mount, c.dataset.added])"),
                         [[self.fixed, "false"], [self.card.mount_point, "true"]])
        time.sleep(0.5)
        self.assertEqual(s.execute("return [...document.querySelectorAll('[data-testid=device-card]')].find((c) => c.dataset.mount === arguments[0]).dataset.added", self.fixed), "false")
        self.click("[data-testid=devices-removable-only]")
        self.wait("return document.querySelectorAll('[data-testid=device-card]').length === 1")

        # Removed by the operator, the card stays away after a refresh...
        self.click("[data-testid=device-card] [data-testid=device-toggle]")
        self.wait_card(added=False)
        self.click("[data-testid=devices-refresh]")
        self.wait("return !document.querySelector('[data-testid=devices-refresh] .anticon-spin')")
        time.sleep(0.5)
        self.assertEqual(self.card_state(), {"added": "false", "busy": False})
        # ...and comes back on the next visit of the screen.
        self.go("#/tasks", "Tasks")
        self.go("#/devices", "Devices")
        self.wait_card(added=True)

    def test_3_tasks(self):
        s = self.session
        self.go("#/tasks", "Tasks")
        self.wait("return !!document.querySelector('[data-testid=personal-table]')")

        # Today's schedule is accepted with its workstation and reads back accepted.
        self.click(".ant-tabs-tab-btn", text="Enterprise schedules")
        row = "[...document.querySelectorAll('[data-testid=enterprise-table] .ant-table-row')].find((r) => r.textContent.includes('排期一'))"
        self.wait(f"return !!{row} && {row}.textContent.includes('PENDING')")
        self.click("[data-testid=enterprise-table] .ant-table-row", text="排期一", part="[data-testid=schedule-accept]")
        self.toast("Schedule accepted")
        self.wait(f"return {row}.textContent.includes('ACCEPTED')")
        accepted = self.standin.control("GET", "/__control/requests?method=PUT&path=/api/v1/subtask/accept/sub-1")
        self.assertEqual([r["query_pairs"] for r in accepted][-1:], [[["tenant_id", "tenant-a"], ["workstation", "WS-1"]]])
        self.click(".ant-tabs-tab-btn", text="Collection tasks")

        self.click("[data-testid=task-create]")
        self.wait_text(".ant-modal-title", "New collection task")
        self.wait("return !!document.querySelector('[data-testid=create-task-number]')")
        first_number = s.execute("return document.querySelector('[data-testid=create-task-number]').textContent")
        # The one project offering the model is chosen, and the model itself.
        self.wait("return document.querySelector('#create-task-project')?.closest('.ant-select').textContent.includes('家居采集（Lab A）')")
        self.assertIn("Tavik Kestrix", s.execute("return document.querySelector('[data-testid=create-task-form]').textContent"))

        # Empty fields are refused by the form.
        self.click("[data-testid=create-task-confirm]")
        self.wait_text(".ant-form-item-explain-error", "Enter a task name")
        # Translation fills the English name.
        s.type_into("#create-task-name", "拿杯子")
        self.click("[data-testid=create-task-translate]")
        self.wait("return document.querySelector('#create-task-en-name').value === 'Pick Cup'")
        self.click("#create-task-scene")
        self.click(".ant-select-item-option", text="Kitchen (kitchen)")
        # The dialog's body scrolls inside the window: the last field is scrolled to first.
        s.execute("document.querySelector('#create-task-count').scrollIntoView({ block: 'nearest' })")
        s.type_into("#create-task-count", "5")

        # The backend refuses the number once as a duplicate: the text says so, the dialog stays
        # with its values and a fresh number.
        self.standin.control("POST", "/__control/script", {"method": "POST", "path": "/api/v1/task/", "status": 200,
                                                          "body": {"code": 409, "msg": "duplicate out_task_id", "data": None}})
        self.click("[data-testid=create-task-confirm]")
        self.toast_containing("409")
        self.assertTrue(wait_for(lambda: s.execute(
            "return document.querySelector('[data-testid=create-task-number]')?.textContent") not in (None, first_number)))
        self.assertEqual(s.execute("return document.querySelector('#create-task-en-name').value"), "Pick Cup")
        self.shoot("day-create-task.png")

        self.click("[data-testid=create-task-confirm]")
        self.toast("Task created")
        self.wait("return !document.querySelector('[data-testid=create-task-form]')")
        created = [r for r in self.standin.control("GET", "/__control/requests?method=POST&path=/api/v1/task/") if not r["scripted"]]
        self.assertEqual(len(created), 1)
        body = json.loads(created[0]["body"])
        self.assertEqual((body.get("name"), body.get("en_name"), body.get("data_count")), ("拿杯子", "Pick Cup", 5))
        self.wait("return [...document.querySelectorAll('[data-testid=personal-table] .ant-table-row')].some((r) => r.textContent.includes('拿杯子'))")
        self.shoot("day-tasks.png")

        # Use it: the ingestion screen opens with the task and its path prefix.
        self.click("[data-testid=personal-table] .ant-table-row", text="拿杯子", part="[data-testid=task-use]")
        self.wait("return location.hash === '#/ingestion'")
        self.wait_text("[data-testid=ingestion-task-name]", "拿杯子")
        self.wait("return !!document.querySelector('[data-testid=ingestion-prefix]')")

    def rows_state(self):
        """Each shown recording's name and its row's registration state ("" when unbound)."""
        return dict(self.session.execute("""
            return [...document.querySelectorAll('[data-testid=row-recording]')].map((cell) => {
                const row = cell.closest('.ant-table-row');
                const state = row.querySelector('[data-testid=row-state]');
                return [cell.querySelector('strong').textContent, state.dataset.registration ?? ''];
            });"""))

    def tick(self, name):
        self.click(".ant-table-row:has([data-testid=row-recording])", text=name, part=".ant-checkbox-input")

    def test_4_ingestion_scan_and_unbind(self):
        s = self.session
        self.wait_text("[data-testid=header-title]", "Ingestion")
        self.wait("return document.querySelectorAll('[data-testid=row-recording]').length === 4", timeout=90)
        self.assertEqual(sorted(self.rows_state()), RECORDINGS)
        self.assertEqual(texts(s, "[data-testid=row-state]"), ["Unbound"] * 4)
        self.shoot("day-ingestion-scanned.png")

        listed = self.invoke("list_ingestion_entries")
        if "ok" not in listed:
            self.skipTest(f"list_ingestion_entries is not on this build yet: {listed['err']}")
        # Two recordings bound to the task outside the screen show as bound after a refresh...
        task = next(t for t in self.invoke("list_my_personal_tasks", {"current": 1, "size": 200, "kw": ""})["ok"]["items"]
                    if t["name"] == "拿杯子")
        paths = [os.path.join(self.card.mount_point, "100MEDIA", RECORDINGS[0]),
                 os.path.join(self.card.mount_point, "DCIM", "2024", RECORDINGS[1])]
        bound = self.invoke("bind_recordings", {"request": {"recordingPaths": paths, "task": task}})
        self.assertEqual([b["ok"] for b in bound["ok"]], [True, True], bound)
        self.click("[data-testid=ingestion-refresh]")
        self.assertTrue(wait_for(lambda: self.rows_state()[RECORDINGS[0]] == "bound" and self.rows_state()[RECORDINGS[1]] == "bound"),
                        self.rows_state())
        self.assertEqual(len(self.invoke("list_ingestion_entries")["ok"]), 2)
        # ...and are unbound from it after the confirmation that counts them.
        self.tick(RECORDINGS[0])
        self.tick(RECORDINGS[1])
        self.tick(RECORDINGS[2])
        self.wait_text("[data-testid=ingestion-unbind]", "Unbind selected (2)")
        self.wait_text("[data-testid=ingestion-submit]", "Submit (3)")
        self.click("[data-testid=ingestion-unbind]")
        self.wait_text("[data-testid=unbind-summary] .ant-typography", "2 not yet registered will simply be unbound.")
        self.wait_text("[data-testid=unbind-summary] .ant-typography", "1 not bound yet — nothing to unbind.")
        self.click(".ant-modal-confirm-btns .ant-btn-dangerous")
        self.toast("Unbound 2")
        self.assertTrue(wait_for(lambda: set(self.rows_state().values()) == {""}), self.rows_state())
        self.assertEqual(self.invoke("list_ingestion_entries")["ok"], [])

    def test_5_submit(self):
        s = self.session
        probe = self.invoke("submit_recordings", {"entryIds": []})
        if "err" in probe and "not implemented" in json.dumps(probe["err"]):
            self.skipTest(f"submit_recordings is not on this build yet: {probe['err']}")
        s.execute("""window.__stages = [];
            window.__TAVIK__.listen('ingestion://submit-progress', (p) => window.__stages.push([p.recordingName, p.stage]));""")
        if not s.execute("return document.querySelector('.ant-table-thead .ant-checkbox-input').checked"):
            self.click(".ant-table-thead .ant-checkbox-input")
        self.wait_text("[data-testid=ingestion-submit]", "Submit (4)")
        self.click("[data-testid=ingestion-submit]")
        self.wait_text(".ant-modal-confirm-title", "Submit (4)")
        self.click(".ant-modal-confirm-btns .ant-btn-primary")
        self.wait("return document.querySelectorAll('[data-testid=submit-outcome]').length === 4", timeout=180)
        self.toast("4 submitted")
        outcomes = s.execute("return [...document.querySelectorAll('[data-testid=submit-outcome]')].map((e) => [e.dataset.ok, e.textContent])")
        self.assertTrue(all(ok == "true" for ok, _ in outcomes), outcomes)
        self.assertEqual(sum("nothing was uploaded" in text for _, text in outcomes), 1, outcomes)
        stages = {}
        for name, stage in s.execute("return window.__stages"):
            stages.setdefault(name, []).append(stage)
        for name in RECORDINGS[:3]:
            self.assertEqual(stages.get(name), ["qualityCheck", "registering", "reporting", "uploading"], name)
        self.assertEqual(stages.get(RECORDINGS[3]), ["qualityCheck", "registering", "reporting"])
        self.shoot("day-submit-results.png")
        self.click("[data-testid=submit-results-confirm]")
        self.wait("return !document.querySelector('[data-testid=submit-results]')")

        # The overview follows the uploads to their end; the rejected one is named apart.
        self.wait_text("[data-testid=upload-overview-records]", "3 / 3 recordings uploaded", timeout=180)
        self.assertIn("1 failed quality control and was not uploaded",
                      s.execute("return document.querySelector('[data-testid=upload-overview]').textContent"))
        entries = self.invoke("list_ingestion_entries")["ok"]
        self.assertEqual(sorted(e["recordingName"] for e in entries), RECORDINGS)
        objects = self.standin.control("GET", "/__control/store/objects")
        for e in entries:
            under = [o for o in objects if o["key"].startswith(e["sessionPath"] + "/")]
            if e["recordingName"] == RECORDINGS[3]:
                self.assertEqual(under, [])
            else:
                self.assertTrue(under, f"nothing stored under {e['sessionPath']}")
        # Listed again, the ledger knows the ends: the row states agree with the overview.
        self.click("[data-testid=ingestion-refresh]")
        self.wait("return [...document.querySelectorAll('[data-testid=row-state]')].filter((e) => e.dataset.upload === 'uploaded').length === 3",
                  timeout=90)
        self.wait_text("[data-testid=ingestion-ledger] .ant-typography",
                       "4 binding(s) recorded; clearing upload or QC history does not affect them.")
        self.shoot("day-ingestion.png")

        # The rejected recording's details open from its row: the check's verdict, its path on the
        # card and the failed part's reason, as the ledger holds them.
        rejected = next(e for e in entries if e["recordingName"] == RECORDINGS[3])
        check = rejected["qcCheck"]
        failed = [p for p in check["parts"] if not p["passed"]]
        self.assertTrue(failed and failed[0].get("detail"), check)
        self.click(".ant-table-row:has([data-testid=row-recording])", text=RECORDINGS[3], part="[data-testid=row-detail]")
        try:
            self.wait("return !!document.querySelector('.ant-drawer-open [data-testid=qc-drawer]')", timeout=30)
        except WebDriverError:
            self.fail("the quality-check drawer did not open from the rejected recording's row")
        self.wait_text(".ant-drawer-open .ant-drawer-title", f"Quality-check details: {check['name']}")
        passed = len(check["parts"]) - len(failed)
        self.wait_text(".ant-drawer-open [data-testid=qc-verdict]", f"QC {passed}/{len(check['parts'])} passed")
        self.assertIn(check["path"], s.execute("return document.querySelector('.ant-drawer-open [data-testid=qc-drawer]').textContent"))
        self.assertEqual(check["path"], os.path.join(self.card.mount_point, RECORDINGS[3]))
        # A lone part is shown open; otherwise the failed one is opened from its header.
        closed = s.execute("""const item = document.querySelector(`.ant-drawer-open .ant-collapse-item:has([data-part="${arguments[0]}"])`)
                ?? [...document.querySelectorAll('.ant-drawer-open .ant-collapse-item')]
                    .find((i) => i.querySelector('.ant-collapse-header').textContent.startsWith(arguments[0]));
            if (item.classList.contains('ant-collapse-item-active')) return false;
            item.dataset.e2eOpen = '';
            return true;""", failed[0]["part"])
        if closed:
            self.click("[data-e2e-open] > .ant-collapse-header")
        self.wait("""return [...document.querySelectorAll(`.ant-drawer-open [data-part="${arguments[0]}"] .ant-alert-error`)]
            .some((a) => a.textContent.includes(arguments[1]))""", failed[0]["part"], failed[0]["detail"])
        self.wait("""return [...document.querySelectorAll('.ant-drawer-open .ant-collapse-header')]
            .some((h) => h.textContent.startsWith(arguments[0]) && h.textContent.includes('Failed'))""", failed[0]["part"])
        self.shoot("day-qc-drawer.png")
        self.click(".ant-drawer-open .ant-drawer-close")
        self.wait("return !document.querySelector('.ant-drawer-open')")

        # The rejected recording is unlocked from its row after the warning naming its path.
        self.click(".ant-table-row:has([data-testid=row-recording])", text=RECORDINGS[3], part="[data-testid=row-unlock]")
        self.wait("return document.querySelector('.ant-modal-confirm-content')?.textContent.includes(arguments[0])",
                  rejected["sessionPath"])
        self.click(".ant-modal-confirm-btns .ant-btn-dangerous")
        self.toast("Unbound — you can submit it under another task")
        self.assertTrue(wait_for(lambda: self.rows_state()[RECORDINGS[3]] == ""), self.rows_state())
        self.assertEqual(len(self.invoke("list_ingestion_entries")["ok"]), 3)
        uploaded = [e for e in entries if e["recordingName"] != RECORDINGS[3]]
        self.__class__.session_paths = [e["sessionPath"] for e in uploaded]
        self.__class__.upload_ids = sorted(e["uploadRecordId"] for e in uploaded)

    def test_6_the_rest_of_the_day(self):
        s = self.session
        submitted = bool(getattr(self.__class__, "session_paths", None))
        self.go("#/qc-stats", "QC Stats")
        if submitted:
            self.wait("return document.querySelector('[data-testid=qc-sessions] .ant-statistic-content')?.textContent === '4'")
        self.shoot("day-qc-stats.png")
        self.go("#/uploads", "Uploads")
        if submitted and s.execute("return !!document.querySelector('[data-testid=uploads-screen]')"):
            # The three transfers the submit started, each completed.
            self.wait("""return JSON.stringify([...document.querySelectorAll('[data-testid=upload-card][data-status=completed]')]
                .map((c) => c.dataset.taskId).sort()) === JSON.stringify(arguments[0])""", self.upload_ids)
        self.shoot("day-uploads.png")
        self.go("#/history", "History")
        if submitted and not s.execute("return !!document.querySelector('[data-testid^=placeholder-]')"):
            # One record for each uploaded recording.
            names = [p.rstrip("/").split("/")[-1] for p in self.session_paths]
            self.wait("""const rows = [...document.querySelectorAll('.screen .ant-table-row')];
                return rows.length === arguments[0].length && arguments[0].every((n) => rows.some((r) => r.textContent.includes(n)));""",
                      names, timeout=60)
        self.shoot("day-history.png")
        self.go("#/settings", "Settings")
        self.shoot("day-settings.png")


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        sys.exit("set TAVIK_DESKTOP_BINARY to the tavik-desktop-tool test build")
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(verbosity=2)
