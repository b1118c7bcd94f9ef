#!/usr/bin/env python3
"""The screens at the window's default size (1280 x 800), in the desktop program's real window
against the stand-in services, in both languages: every column header of the task tables (both
tabs), the ingestion table and the history table is whole (one line, not cut) and uncovered (the
pinned columns never lie over another; a table wider than the content area scrolls with a bar that
takes room of its own), and the new-task dialog keeps its buttons inside the window; the sign-in word mark's letters
sit on the card's centre line. Screenshots
of each screen in the light and the dark theme go to TAVIK_E2E_ARTIFACTS.

The recordings are the recording card fixture written into a plain folder that a fixture drive
list (--disk-root) names a removable drive; nothing is mounted.

Needs what page_test.py needs, plus TAVIK_TEST_CARD (the program that writes the card)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from operator_day_test import write_disk_root  # noqa: E402
from page_test import StandIn, WindowHelpers  # noqa: E402
from shell_test import ARTIFACTS, BINARY, SETTLE, isolated_env  # noqa: E402
from webdriver import WebDriver  # noqa: E402

CARD_WRITER = os.environ.get("TAVIK_TEST_CARD", "")
USER, PASSWORD = "operator", "operator-pass"
WIDTH, HEIGHT = 1280, 800
SCHEDULES_TAB = ".ant-tabs-tab[data-node-key=enterprise] .ant-tabs-tab-btn"

# Personal tasks whose texts are as long as the operators' own.
PERSONAL = [{
    "id": f"task-fit-{i}", "tenant_id": "tenant-a", "name": f"厨房整理与餐具归位长任务名称 {i}",
    "en_name": f"Kitchen Tidy And Put Away Tableware {i}", "status": "ACTIVE", "remark": None,
    "created_at": "2026-03-01 08:30:00.000000", "out_task_id": f"PT-20260301-{i:04d}",
    "assignee_email": "operator@example.com", "data_count": 12000, "current_data_count": 11999,
    "collection_devices": ["KXM4B00"], "scene_type": "living_room", "scene_name": "客厅",
} for i in range(3)]
SCHEDULES = [{
    "tenant_id": "tenant-a", "task_id": f"task-fit-e{i}", "sub_task_id": f"sub-fit-{i}",
    "name": f"排期餐具归位长任务名称 {i}", "out_task_id": f"E-20260301-{i:04d}",
    "en_name": f"Put Away Tableware {i}", "remark": None, "subtask_status": "IN_PROGRESS",
    "start_date": None, "workstation": f"WS-{i}", "scene_type": "kitchen", "scene_name": "厨房",
    "data_count": 12000, "current_data_count": 11999, "collection_devices": ["KXM4B00"],
} for i in range(3)]

# How far the letters of the sign-in word mark sit from the card's centre, in CSS pixels: the
# drawing's opaque box is read from the image itself and placed where the image is painted (its
# height sets the scale whether or not the box crops it).
MARK_OFFSET = r"""
const done = arguments[arguments.length - 1];
const img = document.querySelector('.signin-brand .word-mark img');
const card = document.querySelector('.signin-card');
const measure = () => {
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const g = canvas.getContext('2d');
  g.drawImage(img, 0, 0);
  const { data } = g.getImageData(0, 0, canvas.width, canvas.height);
  let left = canvas.width, right = -1;
  for (let y = 0; y < canvas.height; y++)
    for (let x = 0; x < canvas.width; x++)
      if (data[(y * canvas.width + x) * 4 + 3] > 16) { left = Math.min(left, x); right = Math.max(right, x); }
  const box = img.getBoundingClientRect();
  const scale = box.height / img.naturalHeight;
  const middle = box.left + ((left + right + 1) / 2) * scale;
  const c = card.getBoundingClientRect();
  done(Math.round(middle - (c.left + c.width / 2)));
};
img.complete ? measure() : img.addEventListener('load', measure);
"""

# Problems of the header cells of one table (found by `css`): a header whose text wraps or is cut
# inside its cell, or whose text is not the element at its own ends (something lies over it). A
# table wider than its area is a problem unless it `may_scroll`; then it must have a bar taking room
# of its own (an overlay bar that shows only while scrolling counts as none), and each header is
# first scrolled into view.
HEADER_PROBLEMS = r"""
const [css, mayScroll, done] = arguments;
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
(async () => {
  const table = document.querySelector(css);
  if (!table) return ['no table ' + css];
  const problems = [];
  const cells = [...table.querySelectorAll('thead th')].filter((th) =>
    th.offsetParent && th.textContent.trim() !== '' && !th.classList.contains('ant-table-selection-column'));
  if (cells.length === 0) return ['no header in ' + css];
  // A virtual table draws its own bars and scrolls by wheel; the others scroll natively.
  const holder = table.querySelector('.ant-table-tbody-virtual-holder');
  const scroller = holder ?? table.querySelector('.ant-table-content, .ant-table-body');
  const virtualBar = table.querySelector('.ant-table-tbody-virtual-scrollbar-horizontal');
  const wide = holder ? !!virtualBar : scroller.scrollWidth > scroller.clientWidth + 1;
  // A bar in view: inside the window, and the element at its own centre.
  const inView = (bar, r) => {
    if (r.height <= 0 || r.top < 0 || r.bottom > innerHeight) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && bar.contains(hit);
  };
  const scrollerBox = scroller.getBoundingClientRect();
  const barShown = holder
    ? !!virtualBar && getComputedStyle(virtualBar).visibility === 'visible' && inView(virtualBar, virtualBar.getBoundingClientRect())
    : scroller.offsetHeight - scroller.clientHeight > 0
      && inView(scroller, new DOMRect(scrollerBox.left, scrollerBox.bottom - (scroller.offsetHeight - scroller.clientHeight), scrollerBox.width, scroller.offsetHeight - scroller.clientHeight));
  if (wide && !mayScroll) problems.push(`wider than its area (${scroller.scrollWidth} > ${scroller.clientWidth})`);
  if (wide && !barShown) problems.push('wider than its area without a visible scroll bar');
  const area = scroller.getBoundingClientRect();
  const scrollBy = async (dx) => {
    if (holder) holder.dispatchEvent(new WheelEvent('wheel', { deltaX: dx, bubbles: true, cancelable: true }));
    else scroller.scrollLeft += dx;
    await frames();
  };
  const pinned = (th) => [...th.classList].some((c) => /^ant-table-cell-fix-(left|right|start|end)$/.test(c));
  for (const th of cells) {
    const name = th.textContent.trim();
    const text = th.querySelector('.ant-table-column-title') ?? th;
    if (wide && !pinned(th)) {
      // Bring the cell's left edge to the area's left edge, as far as the table scrolls.
      for (let i = 0; i < 4; i++) {
        const dx = th.getBoundingClientRect().left - area.left;
        if (Math.abs(dx) < 2) break;
        await scrollBy(dx);
      }
    }
    const range = document.createRange();
    range.selectNodeContents(text);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    if (lines.size > 1) problems.push(`"${name}" wraps into ${lines.size} lines`);
    if (th.scrollWidth > th.clientWidth + 1) problems.push(`"${name}" is cut (${th.scrollWidth} > ${th.clientWidth})`);
    const box = range.getBoundingClientRect();
    const cell = th.getBoundingClientRect();
    if (box.right > cell.right + 0.5 || box.left < cell.left - 0.5) problems.push(`"${name}" runs out of its cell`);
    const y = box.top + box.height / 2;
    for (const x of [box.left + 1, box.left + box.width / 2, box.right - 1]) {
      const hit = document.elementFromPoint(x, y);
      if (!hit || !th.contains(hit)) {
        const by = hit ? ((hit.closest('th') ?? hit).textContent.trim().slice(0, 30) || hit.className) : 'nothing';
        problems.push(`"${name}" is covered at x=${Math.round(x)} by ${by}`);
        break;
      }
    }
  }
  if (wide) await scrollBy(-100000);
  if (wide && holder) {
    // The virtual list hides its bars a few seconds after a scroll unless they are kept shown.
    await new Promise((r) => setTimeout(r, 3500));
    const bar = table.querySelector('.ant-table-tbody-virtual-scrollbar-horizontal');
    if (!bar || getComputedStyle(bar).visibility !== 'visible') problems.push('the scroll bar hides after a scroll');
  }
  return problems;
})().then(done, (e) => done([String(e)]));
"""

# Where the buttons of the open dialog are, and whether each is the element at its own centre.
DIALOG_BUTTONS = r"""
return [...document.querySelectorAll('.ant-modal-wrap:not([style*="display: none"]) .ant-modal-footer button')]
  .map((b) => {
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { text: b.textContent.trim(), top: r.top, bottom: r.bottom, left: r.left, right: r.right,
             own: !!hit && b.contains(hit) };
  });
"""


class CardWindow:
    """One program over the recording card fixture (written into a plain folder that a fixture drive
    list names a removable drive) against the stand-in services, for the window suites; their
    helpers that wait for the page to settle, call it and switch its look."""

    @classmethod
    def start_program(cls, prefix, log_name, config, drive, documents=False):
        """Starts the stand-in (given `config`) and the program, up to the sign-in form; the
        uploads' folder is root/`drive`, with `documents` a Documents folder of its own. What was
        started is torn down again when a step fails."""
        if not CARD_WRITER:
            raise unittest.SkipTest("TAVIK_TEST_CARD is not set")
        cls.root = tempfile.mkdtemp(prefix=prefix)
        try:
            os.makedirs(ARTIFACTS, exist_ok=True)
            card = os.path.join(cls.root, "media", "TAVIKCARD")
            written = subprocess.run([CARD_WRITER, card], capture_output=True, text=True)
            if written.returncode != 0:
                raise RuntimeError(f"card writer failed: {written.stderr}")
            fixed = os.path.join(cls.root, "work-disk")
            os.makedirs(fixed)
            disks = os.path.join(cls.root, "disks")
            write_disk_root(disks, card, fixed)
            cls.env = isolated_env(cls.root)
            cls.env.update(LANG="en_US.UTF-8")
            for k in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
                cls.env.pop(k, None)
            if documents:
                cls.documents = os.path.join(cls.root, "Documents")
                os.makedirs(cls.documents)
                with open(os.path.join(cls.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
                    f.write(f'XDG_DOCUMENTS_DIR="{cls.documents}"\n')
            cls.standin = StandIn(cls.root)
            cls.standin.control("POST", "/__control/config", config)
            ports = cls.standin.ports
            cls.drive = os.path.join(cls.root, drive)
            cls.driver = WebDriver(env=cls.env, log_path=os.path.join(ARTIFACTS, log_name))
            cls.session = cls.driver.new_session(BINARY, [
                "--automation", "--keyring", "memory", "--base-url", cls.standin.backend,
                "--ca-file", ports["ca_file"], "--connect-to", f":443:127.0.0.1:{ports['store_port']}",
                "--disk-root", disks])
            cls.wait("return !!document.querySelector('[data-testid=signin-form]')")
        except BaseException:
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
        shutil.rmtree(cls.root, ignore_errors=True)

    def settle(self):
        self.wait("""return ![...document.querySelectorAll('[class]')].some((e) =>
            /-(appear|enter|leave)(-start|-active)?(\\s|$)/.test(e.className.baseVal ?? e.className))""")

    def invoke(self, command, args=None):
        return self.session.execute_async(SETTLE % "window.__TAVIK__.invoke(arguments[0], arguments[1])", command, args or {})

    def shoot(self, name):
        self.settle()
        super().shoot(name)

    def go(self, route, testid):
        self.session.execute("location.hash = arguments[0]", f"#/{route}")
        self.wait(f"return !!document.querySelector('[data-testid={testid}]')")

    def use_look(self, language, theme):
        """The stored language and theme, applied by a reload (the session survives it)."""
        self.session.execute("""
            localStorage.setItem('tavik.language', arguments[0]);
            localStorage.setItem('tavik.settings', JSON.stringify({ state: { theme: arguments[1] }, version: 0 }));""",
                             language, theme)
        self.session.reload()
        self.wait("return document.documentElement.dataset.theme === arguments[0] "
                  "&& !!document.querySelector('[data-testid=header-title]')", theme)


class ScreensFit(CardWindow, WindowHelpers, unittest.TestCase):
    """One program; the languages and themes are switched through the page's stored choices and a
    reload, which keeps the session."""

    @classmethod
    def setUpClass(cls):
        cls.start_program("tavik-fit-", "fit-program.log", {"personal_tasks": PERSONAL, "task_schedules": SCHEDULES},
                          "uploads")

    # ---- helpers -------------------------------------------------------------------------------

    def rows(self, css, at_least=1):
        self.wait("return document.querySelectorAll(arguments[0]).length >= arguments[1]",
                  f"{css} tbody tr.ant-table-row, {css} .ant-table-tbody-virtual .ant-table-row", at_least)

    def header_problems(self, css, label, may_scroll=False):
        self.settle()
        return [f"{label}: {p}" for p in self.session.execute_async(HEADER_PROBLEMS, css, may_scroll)]

    # ---- flows ---------------------------------------------------------------------------------

    def test_1_sign_in_at_the_default_size(self):
        s = self.session
        self.assertEqual(s.execute("return [window.innerWidth, window.innerHeight]"), [WIDTH, HEIGHT])
        s.type_into("#username", USER, replace=True)
        s.type_into("#password", PASSWORD, replace=True)
        self.click("[data-testid=signin-submit]")
        self.wait("return location.hash === '#/devices' && !!document.querySelector('[data-testid=header-title]')")
        # One finished upload, so the history has a row.
        os.makedirs(self.drive, exist_ok=True)
        with open(os.path.join(self.drive, "a.csv"), "w") as f:
            f.write("ts,value\n1,2\n")
        started = self.invoke("start_upload", {"request": {
            "files": [{"path": os.path.join(self.drive, "a.csv"), "relativeKey": "a.csv"}], "basePath": self.drive,
            "prefix": "fit", "skipExisting": False, "deleteAfterUpload": False}})
        self.assertIn("ok", started, started)
        self.wait("return !!arguments[0]", started["ok"])

    def test_2_screens_fit(self):
        for language in ("en", "zh-CN"):
            for theme in ("light", "dark"):
                with self.subTest(language=language, theme=theme):
                    self.screens(language, theme)

    def screens(self, language, theme):
        """Every screen in one look; the problems of all its tables are reported together."""
        look = f"{language}-{theme}"
        self.use_look(language, theme)
        s = self.session
        problems = []

        self.go("tasks", "tasks-screen")
        self.rows("[data-testid=personal-table]", len(PERSONAL))
        problems += self.header_problems("[data-testid=personal-table]", "personal tasks")
        self.shoot(f"fit-tasks-personal-{look}.png")

        self.click("[data-testid=task-create]")
        self.wait("return !!document.querySelector('[data-testid=create-task-form]')")
        self.settle()
        buttons = s.execute(DIALOG_BUTTONS)
        self.assertEqual(len(buttons), 2, buttons)
        for b in buttons:
            if not (0 <= b["top"] and b["bottom"] <= HEIGHT and 0 <= b["left"] and b["right"] <= WIDTH):
                problems.append(f"new task dialog: {b['text']} outside the window: {b}")
            elif not b["own"]:
                problems.append(f"new task dialog: {b['text']} covered: {b}")
        self.shoot(f"fit-create-task-{look}.png")
        self.session.press("\ue00c")
        self.wait("return !document.querySelector('[data-testid=create-task-form]')")

        self.click(SCHEDULES_TAB)
        self.rows("[data-testid=enterprise-table]", len(SCHEDULES))
        problems += self.header_problems("[data-testid=enterprise-table]", "schedules")
        self.shoot(f"fit-tasks-schedules-{look}.png")

        self.go("ingestion", "ingestion-screen")
        self.rows("[data-testid=recordings-table]")
        problems += self.header_problems("[data-testid=recordings-table]", "ingestion", may_scroll=True)
        self.shoot(f"fit-ingestion-{look}.png")

        self.go("qc-stats", "qc-stats")
        self.shoot(f"fit-qc-stats-{look}.png")

        self.go("uploads", "uploads-screen")
        self.shoot(f"fit-uploads-{look}.png")

        self.go("history", "history-screen")
        self.rows("[data-testid=history-table]")
        problems += self.header_problems("[data-testid=history-table]", "history")
        self.shoot(f"fit-history-{look}.png")

        self.go("settings", "settings-screen")
        self.shoot(f"fit-settings-{look}.png")

        # The card was added by the ingestion screen: its ribbon shows beside the drive-type tag.
        self.go("devices", "devices-screen")
        self.wait("return document.querySelector('[data-testid=device-card][data-added=true]')")
        overlap = s.execute("""
            const card = document.querySelector('[data-testid=device-card][data-added=true]');
            const a = card.querySelector('.ant-ribbon').getBoundingClientRect();
            const b = card.querySelector('.ant-card-extra .ant-tag').getBoundingClientRect();
            return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;""")
        if overlap:
            problems.append("devices: the added ribbon lies over the drive-type tag")
        self.shoot(f"fit-devices-{look}.png")

        self.assertFalse(problems, f"{look}:\n" + "\n".join(problems))

    def test_3_narrower_window_scrolls_the_task_tables(self):
        """At the smallest size the window allows, the task tables are wider than their area:
        they scroll with a bar of their own, and each header scrolls into view uncovered."""
        s = self.session
        self.use_look("en", "light")
        s.set_window_rect(width=1024, height=768)
        self.wait("return window.innerWidth === 1024")
        try:
            self.go("tasks", "tasks-screen")
            self.rows("[data-testid=personal-table]", len(PERSONAL))
            problems = self.header_problems("[data-testid=personal-table]", "personal tasks", may_scroll=True)
            self.click(SCHEDULES_TAB)
            self.rows("[data-testid=enterprise-table]", len(SCHEDULES))
            problems += self.header_problems("[data-testid=enterprise-table]", "schedules", may_scroll=True)
            self.shoot("fit-tasks-schedules-narrow.png")
            self.assertFalse(problems, "\n".join(problems))
        finally:
            s.set_window_rect(width=WIDTH, height=HEIGHT)
            self.wait("return window.innerWidth === arguments[0]", WIDTH)

    def test_4_sign_in_screen(self):
        for theme in ("light", "dark"):
            self.use_look("en", theme)
            self.click("[data-testid=user-control]")
            self.click(".ant-dropdown-menu-item")
            self.wait("return !!document.querySelector('[data-testid=signin-form]')")
            self.shoot(f"fit-signin-{theme}.png")
            offset = self.session.execute_async(MARK_OFFSET)
            self.assertLessEqual(abs(offset), 2, f"{theme}: the word mark's letters sit {offset} px off the card's centre")
            self.session.type_into("#username", USER, replace=True)
            self.session.type_into("#password", PASSWORD, replace=True)
            self.click("[data-testid=signin-submit]")
            self.wait("return location.hash === '#/devices' && !!document.querySelector('[data-testid=header-title]')")


if __name__ == "__main__":
    unittest.main(verbosity=2)
