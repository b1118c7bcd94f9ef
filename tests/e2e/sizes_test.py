#!/usr/bin/env python3
"""The operator's window at its default size (1280 x 800) and its minimum (1024 x 700), in both
languages and themes, against the stand-in services: no scroll bar lies over a control or over
text, every text column of History has room and its header, the History row menu opens from a
click at the centre of its button, no card or cell wraps one character per line, the record
drawer's object keys keep the end that tells them apart and nothing of the screen behind shows
through it. And the keyboard and the session's edges: Enter in the organisation dialog confirms
the choice, the user control is reached with Tab and opened with Enter, signing out with an
upload running first asks (by keyboard too: the question opens on Cancel and the Enter that
opened it does not answer it, in both languages at both sizes), an irreversible question (Cancel
task) opens on its Cancel, a screen opens at its top whatever the last one's scroll, the runtime
log export names the file it wrote. Screenshots go to TAVIK_E2E_ARTIFACTS.

Needs what fit_test.py needs."""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import page_test  # noqa: E402
from fit_test import HEADER_PROBLEMS, CardWindow  # noqa: E402
from page_test import WindowHelpers, texts, wait_for  # noqa: E402

USER = "operator"
ENTER, TAB = "\ue007", "\ue004"
SIZES = [(1280, 800), (1024, 700)]
# A short Chinese name is the one that wrapped a character per line in a narrow card.
PERSONAL = [{
    "id": "task-size-0", "tenant_id": "tenant-a", "name": "拿杯子", "en_name": "Pick Cup", "status": "ACTIVE",
    "remark": None, "created_at": "2026-03-01 08:30:00.000000", "out_task_id": "PT-20260301-0001_TAVIK",
    "assignee_email": "operator@example.com", "data_count": 12000, "current_data_count": 3,
    "collection_devices": ["KXM4B00"], "scene_type": "kitchen", "scene_name": "厨房",
}]
# Keys of one session share a long start; only their ends differ.
SESSION_DIR = "raw/all_raw_data/20261214_092129581"
FILE_NAMES = [f"kitchen_tidy_front_camera_part_{i:03d}.csv" for i in range(8)]

# Problems of what the operator sees inside `css` (the first visible match): a button, link or
# check box whose centre is not its own (a scroll bar or another element lies over it), and text
# of which a point is not its cell's (something lies over it). Only what lies inside the area
# that shows it (its scroller's client box, inside the window) is looked at.
COVERED = r"""
const [css] = arguments;
const root = [...document.querySelectorAll(css)].find((e) => e.offsetParent !== null);
if (!root) return ['nothing matches ' + css];
const problems = [];
const clipOf = (el) => {
  let box = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  for (let p = el.parentElement; p; p = p.parentElement) {
    const st = getComputedStyle(p);
    if (!/(auto|scroll|hidden)/.test(st.overflowX + st.overflowY)) continue;
    const r = p.getBoundingClientRect();
    const inner = { left: r.left + p.clientLeft, top: r.top + p.clientTop,
                    right: r.left + p.clientLeft + p.clientWidth, bottom: r.top + p.clientTop + p.clientHeight };
    box = { left: Math.max(box.left, inner.left), top: Math.max(box.top, inner.top),
            right: Math.min(box.right, inner.right), bottom: Math.min(box.bottom, inner.bottom) };
  }
  return box;
};
// A cell scrolled under a pinned column is hidden there on purpose.
const PINNED = '.ant-table-cell-fix-left, .ant-table-cell-fix-right, .ant-table-cell-fix-start, .ant-table-cell-fix-end';
const underPin = (el, hit) => !!hit?.closest(PINNED) && !el.closest(PINNED);
const inside = (x, y, b) => x > b.left + 1 && x < b.right - 1 && y > b.top + 1 && y < b.bottom - 1;
const name = (el) => (el.textContent.trim().slice(0, 40) || el.getAttribute('aria-label') || el.className.baseVal || el.className);
const hitName = (hit) => hit ? `${hit.tagName.toLowerCase()}.${String(hit.className.baseVal ?? hit.className).split(' ')[0]}` : 'nothing';
for (const c of root.querySelectorAll('button, a, .ant-checkbox-input, [role=switch]')) {
  if (!c.offsetParent || getComputedStyle(c).visibility === 'hidden') continue;
  const r = c.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) continue;
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  if (!inside(x, y, clipOf(c))) continue;
  const hit = document.elementFromPoint(x, y);
  const target = c.classList.contains('ant-checkbox-input') ? c.closest('.ant-checkbox-wrapper, .ant-checkbox') : c;
  if (underPin(c, hit)) continue;
  if (!hit || !(target.contains(hit) || hit.contains(target) && hit.closest('label'))) problems.push(`control "${name(c)}" is covered at its centre by ${hitName(hit)}`);
}
const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
const seen = new Set();
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  if (!n.textContent.trim() || !n.parentElement.offsetParent) continue;
  const owner = n.parentElement.closest('td, th, .ant-card-body, .ant-drawer-body') ?? n.parentElement;
  const own = n.parentElement.getBoundingClientRect();
  // A table with a fixed header keeps a copy of it, squeezed to no height, above its rows.
  if (own.height < 2 || n.parentElement.closest('.ant-table-measure-row, .ant-table-body thead')
      || getComputedStyle(n.parentElement).visibility === 'hidden') continue;
  const clip = clipOf(n.parentElement);
  const range = document.createRange();
  range.selectNodeContents(n);
  for (const r of range.getClientRects()) {
    if (r.width < 2) continue;
    const y = r.top + r.height / 2;
    for (const x of [r.left + 2, r.left + r.width / 2, r.right - 2]) {
      // The visible part only: inside its own box (an ellipsis hides the rest) and its clip.
      if (x < own.left || x > own.right || !inside(x, y, clip)) continue;
      const hit = document.elementFromPoint(x, y);
      if (underPin(owner, hit)) continue;
      if (!hit || !owner.contains(hit)) {
        const what = `text "${n.textContent.trim().slice(0, 30)}" is covered by ${hitName(hit)}`;
        if (!seen.has(what)) { seen.add(what); problems.push(what); }
        break;
      }
    }
  }
}
return problems;
"""

# Text of `css` elements (and the cells of `css` tables) that wraps into so many lines that a line
# holds fewer than three characters.
WRAPPED = r"""
const [css] = arguments;
const problems = [];
for (const el of document.querySelectorAll(css)) {
  if (!el.offsetParent) continue;
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    if (text.length < 2 || !n.parentElement.offsetParent) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    if (lines.size > 1 && text.length / lines.size < 3) problems.push(`"${text.slice(0, 30)}" wraps into ${lines.size} lines`);
  }
}
return problems;
"""

# Widths of the History table's columns whose cells hold text: [header text, header width, the
# narrowest body cell of the column that holds text].
COLUMN_WIDTHS = r"""
const table = document.querySelector('[data-testid=history-table]');
const heads = [...table.querySelectorAll('thead th')].filter((th) => th.offsetParent);
const rows = [...table.querySelectorAll('tbody tr.ant-table-row')];
return heads.map((th, i) => {
  const cells = rows.map((r) => r.children[i]).filter((td) => td && td.textContent.trim() !== '');
  return [th.textContent.trim(), th.getBoundingClientRect().width,
          cells.length ? Math.min(...cells.map((td) => td.getBoundingClientRect().width)) : null];
});
"""

# Each ⋮ button of History in the rows' visible area: its centre, and whether that point is the
# button's (or inside it).
MENU_BUTTONS = r"""
const body = document.querySelector('[data-testid=history-table] .ant-table-body').getBoundingClientRect();
return [...document.querySelectorAll('[data-testid=history-table] [data-testid=record-menu]')].filter((b) => {
  const r = b.getBoundingClientRect();
  return r.top >= body.top && r.bottom <= body.bottom;
}).map((b) => {
  const r = b.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  return { x, y, own: !!hit && b.contains(hit), hit: hit ? String(hit.className.baseVal ?? hit.className) : null,
           inWindow: r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight };
});
"""

# Points over the open drawer's panel whose element is not the drawer's (something of the screen
# behind it shows through).
THROUGH_DRAWER = r"""
const panel = [...document.querySelectorAll('.ant-drawer-content-wrapper')].find((e) => e.offsetParent !== null);
if (!panel) return ['no drawer'];
const r = panel.getBoundingClientRect();
const bad = [];
for (let y = r.top + 4; y < Math.min(r.bottom, innerHeight); y += 12)
  for (let x = r.left + 4; x < Math.min(r.right, innerWidth); x += 12) {
    const hit = document.elementFromPoint(x, y);
    if (hit && !panel.contains(hit)) { bad.push(`(${Math.round(x)}, ${Math.round(y)}) ${hit.className}`); if (bad.length > 4) return bad; }
  }
return bad;
"""

# What each object key cell of the record drawer shows: [the key, its visible text's end].
KEY_ENDS = r"""
return [...document.querySelectorAll('[data-testid=record-drawer] [data-testid=key-text]')].map((v) => {
  const tail = v.querySelector('.key-text-tail');
  return [v.closest('[data-address]').dataset.address, tail.textContent,
          tail.scrollWidth <= tail.clientWidth + 1, v.getBoundingClientRect().right <= v.closest('td').getBoundingClientRect().right + 1];
});
"""


class WindowSizes(CardWindow, WindowHelpers, unittest.TestCase):
    """One program; the tests follow one another and carry their order in their names."""

    call = page_test.PageFlows.call
    sign_in = page_test.PageFlows.sign_in

    @classmethod
    def setUpClass(cls):
        cls.start_program("tavik-sizes-", "sizes-program.log", {"personal_tasks": PERSONAL}, "drive", documents=True)

    # ---- helpers -------------------------------------------------------------------------------

    def pointer_away(self):
        """Moves the pointer onto the side menu's empty foot, so no tooltip it raised lies over
        what is measured."""
        height = self.session.execute("return innerHeight")
        self.session._call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {
            "pointerType": "mouse"}, "actions": [{"type": "pointerMove", "origin": "viewport", "x": 100, "y": height - 60,
                                                  "duration": 0}]}]})
        self.session._call("DELETE", "/actions")
        self.wait("return !document.querySelector('.ant-tooltip:not(.ant-tooltip-hidden)')")

    def steady(self, css):
        """Waits until the table's scrolling area has the same size on two looks in a row (a table
        measures its bars after its first paint)."""
        look = ("const b = document.querySelector(arguments[0]); "
                "return b ? [b.offsetWidth, b.offsetHeight, b.clientWidth, b.clientHeight, b.scrollWidth] : null")
        last = None
        for _ in range(100):
            now = self.session.execute(look, css)
            if now is not None and now == last:
                return
            last = now
            time.sleep(0.3)
        self.fail(f"{css} never came to rest: {last}")

    def store(self, method, path, body=None):
        return self.standin.control(method, "/__control/store/" + path, body)

    def signed_in(self):
        self.wait("return !!document.querySelector('[data-testid=header-title]') && !document.querySelector('.ant-modal-title')")

    def upload(self, folder, names):
        inputs = []
        for name in names:
            path = os.path.join(self.drive, folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(f"ts,value\n1,{name}\n")
            inputs.append({"path": path, "relativeKey": f"{folder}/{name}"})
        started = self.invoke("start_upload", {"request": {
            "files": inputs, "basePath": self.drive, "prefix": "", "skipExisting": False, "deleteAfterUpload": False}})
        self.assertIn("ok", started, started)
        return started["ok"]

    def resize(self, width, height):
        self.session.set_window_rect(width=width, height=height)
        self.wait("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", width, height)

    def focused(self):
        return self.session.execute("""const a = document.activeElement;
            return a ? (a.closest('[data-testid]')?.dataset.testid ?? a.id ?? a.tagName) : null;""")

    # ---- flows ---------------------------------------------------------------------------------

    def test_1_enter_in_the_organisation_dialog_confirms_the_choice(self):
        s = self.session
        self.resize(*SIZES[0])
        self.standin.control("POST", "/__control/config", {
            "tenant_items": [{"id": "t-alpha", "name": "Alpha Lab", "code": "ALP"},
                             {"id": "t-beta", "name": "Beta Works", "code": ""}],
            "profile": {"username": USER, "nickname": "", "avatar": "", "roles": [], "permissions": [],
                        "tenant_id": None, "tenant_name": None, "tenant_code": None, "tenants": []}})
        try:
            self.sign_in()
            self.wait_text(".ant-modal-title", "Select organisation")
            self.wait("return !!document.querySelector('.ant-modal .ant-select')")
            # The choice holds the focus: an Enter at once opens it, never signs out.
            self.wait("return !!document.activeElement?.closest('[data-testid=tenant-select]')")
            s.press(ENTER)
            self.wait("return document.querySelectorAll('.ant-select-item-option').length === 2")
            self.assertEqual(s.execute("return location.hash"), "#/devices")
            self.shoot("sizes-tenant-dialog.png")
            # Down to the second, Enter picks it, Enter confirms it.
            s.press("\ue015", ENTER)
            self.wait("return !document.querySelector('[data-testid=tenant-confirm]').disabled")
            s.press(ENTER)
            self.wait("return !document.querySelector('.ant-modal-title')")
            self.wait_text("[data-testid=tenant-tag]", "Beta Works")
        finally:
            self.standin.control("POST", "/__control/config", {"profile": None, "tenant_items": None})
        # Back in the account's own organisation, whose tasks the stand-in lists.
        self.click("[data-testid=user-control]")
        self.click(".ant-dropdown-menu-item", text="Sign out")
        self.wait("return !!document.querySelector('[data-testid=signin-form]')")
        self.sign_in()
        self.signed_in()

    def test_2_sign_out_with_an_upload_running_asks_first(self):
        s = self.session
        self.signed_in()
        self.store("POST", "hold", {"op": "put_object"})
        task = self.upload(SESSION_DIR, FILE_NAMES)
        self.assertTrue(wait_for(lambda: self.store("GET", "held").get("put_object", 0) >= 1, timeout=60))
        self.wait("return !!document.querySelector('[data-testid=uploads-badge] .ant-scroll-number')")

        # An irreversible question opens on the button that does nothing: Enter on "Cancel" (the
        # card's) opens "Cancel task" on its own Cancel, the same press does not answer it, and
        # the next Enter leaves the upload running.
        self.go("uploads", "uploads-screen")
        cancel = f'[data-task-id="{task}"] [data-testid=task-cancel]'
        self.session.ready(cancel)
        s.execute("document.querySelector(arguments[0]).focus()", cancel)
        s.press(ENTER)
        self.wait_text(".ant-modal-confirm-title", "Cancel task")
        self.wait("return document.activeElement?.dataset.testid === 'question-cancel'")
        time.sleep(0.5)
        self.assertTrue(s.execute("return !!document.querySelector('.ant-modal-confirm-title')"))
        self.assertIn("tos://", texts(s, "[data-testid=question-upload]")[0])
        self.shoot("sizes-cancel-question.png")
        s.press(ENTER)
        self.wait("return !document.querySelector('.ant-modal-confirm-title')")
        self.assertEqual(self.invoke("get_upload_task", {"taskId": task})["ok"]["status"], "running")

        # Each screen opens at its top: Settings scrolled to its end, then Uploads from the menu.
        self.resize(*SIZES[1])
        self.go("settings", "settings-screen")
        s.execute("const c = document.querySelector('[data-testid=app-content]'); c.scrollTop = c.scrollHeight")
        self.assertGreater(s.execute("return document.querySelector('[data-testid=app-content]').scrollTop"), 0)
        self.click(".ant-menu-item", text="Uploads")
        self.wait("return !!document.querySelector('[data-testid=uploads-screen]')")
        self.assertEqual(s.execute("return document.querySelector('[data-testid=app-content]').scrollTop"), 0)
        self.assertGreaterEqual(s.execute("""const c = document.querySelector('[data-testid=app-content]').getBoundingClientRect();
            return document.querySelector('[data-testid=uploads-screen] h4').getBoundingClientRect().top - c.top"""), 0)
        self.shoot("sizes-uploads-at-top-after-settings.png")

        # Signing out by keyboard, in both languages at both sizes: Tab reaches the user control,
        # Enter opens its menu, Tab and Down reach "Sign out", Enter there opens the question on
        # Cancel and the same press does not answer it; Enter again keeps the session.
        for width, height in SIZES:
            self.resize(width, height)
            for language, sign_out in (("en", "Sign out"), ("zh-CN", "退出登录")):
                with self.subTest(size=f"{width}x{height}", language=language):
                    self.use_look(language, "light")
                    self.keyboard_sign_out_kept(sign_out, f"{width}x{height}-{language}")
        self.resize(*SIZES[0])
        self.use_look("en", "light")
        self.wait("return !!document.querySelector('[data-testid=uploads-badge] .ant-scroll-number')")

        # The question by mouse: it says how many and what becomes of them; Cancel keeps the session.
        self.click("[data-testid=user-control]")
        self.click(".ant-dropdown-menu-item", text="Sign out")
        self.wait_text(".ant-modal-confirm-title", "Uploads or submits are not finished")
        question = texts(s, "[data-testid=unfinished-work]")[0]
        self.assertTrue(question.startswith("1 upload(s) and 0 recording submit(s) are not finished."), question)
        self.assertIn("History", question)
        self.shoot("sizes-sign-out-question.png")
        self.click(".ant-modal-confirm-btns button", text="Cancel")
        self.wait("return !document.querySelector('.ant-modal-confirm-title')")
        self.assertEqual(s.execute("return !!document.querySelector('[data-testid=header-title]')"), True)
        # Confirmed, it signs out.
        self.click("[data-testid=user-control]")
        self.click(".ant-dropdown-menu-item", text="Sign out")
        self.click("[data-testid=unfinished-confirm]")
        self.wait("return !!document.querySelector('[data-testid=signin-form]')")

        self.store("POST", "release", {"op": "put_object"})
        self.sign_in()
        self.signed_in()
        self.assertTrue(wait_for(lambda: self.invoke("get_upload_task", {"taskId": task})["ok"]["status"]
                                 in ("completed", "partiallyFailed", "failed", "cancelled"), timeout=60))
        # More finished records, more than the table shows at once, so its rows scroll.
        for i in range(11):
            other = self.upload(f"more/folder_{i}/with/a/long/source/path", ["a.csv", "b.csv"])
            self.assertTrue(wait_for(lambda: self.invoke("get_upload_task", {"taskId": other})["ok"]["status"] == "completed", timeout=60))

    def keyboard_sign_out_kept(self, sign_out, look):
        s = self.session
        self.wait("return !!document.querySelector('[data-testid=uploads-badge] .ant-scroll-number')")
        s.execute("document.activeElement?.blur()")
        for _ in range(60):
            s.press(TAB)
            if self.focused() == "user-control":
                break
        self.assertEqual(self.focused(), "user-control")
        s.press(ENTER)
        self.wait("return !!document.querySelector('.ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item')")
        s.press(TAB, "\ue015")
        self.wait("return document.activeElement?.closest('.ant-dropdown-menu-item')?.textContent.trim() === arguments[0]", sign_out)
        s.press(ENTER)
        self.wait("return !!document.querySelector('[data-testid=unfinished-work]')")
        self.wait("return document.activeElement?.dataset.testid === 'unfinished-cancel'")
        # Still open once the press has long ended.
        time.sleep(0.5)
        self.assertTrue(s.execute("return !!document.querySelector('[data-testid=unfinished-work]')"), look)
        self.shoot(f"sizes-sign-out-by-keyboard-{look}.png")
        s.press(ENTER)
        self.wait("return !document.querySelector('.ant-modal-confirm-title')")
        self.assertTrue(s.execute("return !!document.querySelector('[data-testid=header-title]') "
                                  "&& !document.querySelector('[data-testid=signin-form]')"), look)

    def test_3_screens_at_both_sizes(self):
        for width, height in SIZES:
            self.resize(width, height)
            for language in ("en", "zh-CN"):
                for theme in ("light", "dark"):
                    with self.subTest(size=f"{width}x{height}", language=language, theme=theme):
                        self.screens(f"{width}x{height}-{language}-{theme}", language, theme)
        self.resize(*SIZES[0])

    def screens(self, look, language, theme):
        s = self.session
        self.use_look(language, theme)
        problems = []

        # The chosen task lives as long as the page: chosen again after the look's reload.
        self.go("tasks", "tasks-screen")
        self.click("[data-testid=personal-table] [data-testid=task-use]")
        self.wait("return !!document.querySelector('[data-testid=ingestion-task]')")
        self.go("ingestion", "ingestion-screen")
        self.wait("return document.querySelectorAll('[data-testid=recordings-table] .ant-table-row').length >= 1")
        self.wait("return !!document.querySelector('[data-testid=ingestion-prefix]')")
        self.pointer_away()
        self.settle()
        self.steady("[data-testid=recordings-table] .ant-table-tbody-virtual-holder")
        problems += [f"ingestion: {p}" for p in s.execute(COVERED, "[data-testid=recordings-table]")]
        problems += [f"ingestion task: {p}" for p in s.execute(WRAPPED, "[data-testid=ingestion-task]")]
        problems += [f"ingestion table: {p}" for p in s.execute(WRAPPED, "[data-testid=recordings-table] td")]
        self.shoot(f"sizes-ingestion-{look}.png")

        self.go("history", "history-screen")
        self.wait("return document.querySelectorAll('[data-testid=history-table] tbody tr.ant-table-row').length >= 4")
        self.pointer_away()
        self.settle()
        # The loading veil over the table takes the pointer until it has faded.
        self.wait("""const b = document.querySelector('[data-testid=history-table] .ant-table-body').getBoundingClientRect();
            return !!document.elementFromPoint(b.left + b.width / 2, b.bottom - 3)?.closest('.ant-table-body')""")
        self.steady("[data-testid=history-table] .ant-table-body")
        problems += [f"history: {p}" for p in s.execute_async(HEADER_PROBLEMS, "[data-testid=history-table]", True)]
        problems += [f"history: {p}" for p in s.execute(COVERED, "[data-testid=history-table]")]
        problems += [f"history: {p}" for p in s.execute(WRAPPED, "[data-testid=history-table] td")]
        for head, head_width, cell_width in s.execute(COLUMN_WIDTHS):
            if cell_width is not None and (not head or head_width < 40 or cell_width < 40):
                problems.append(f"history: column {head!r} is {head_width:.0f} px wide, its cells {cell_width:.0f} px")
        buttons = s.execute(MENU_BUTTONS)
        self.assertGreaterEqual(len(buttons), 4)
        for b in buttons:
            if not b["own"] or not b["inWindow"]:
                problems.append(f"history: a menu button's centre is not its own: {b}")
        self.shoot(f"sizes-history-{look}.png")

        # The ⋮ of the first record (the one with the long keys) opens from a click at its centre.
        first_button = next((b for b in buttons if b["own"]), None)
        if first_button:
            s._click_at(first_button["x"], first_button["y"])
            self.wait("return !!document.querySelector('.ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item')")
            self.shoot(f"sizes-history-menu-{look}.png")
            s.press("\ue00c")
            self.wait("return !document.querySelector('.ant-dropdown:not(.ant-dropdown-hidden)')")

        # The drawer of the record whose keys share a long start.
        record = s.execute("""return [...document.querySelectorAll('[data-testid=history-table] tr.ant-table-row')]
            .find((r) => r.querySelector('[data-testid=record-files]').textContent.startsWith(arguments[0]))?.dataset.recordId""",
                           f"{len(FILE_NAMES)}/{len(FILE_NAMES)}")
        self.assertIsNotNone(record)
        self.click(f'[data-record-id="{record}"] [data-testid=record-menu]')
        self.click(".ant-dropdown-menu-item", text="View details" if language == "en" else "查看详情")
        self.wait("return document.querySelectorAll('[data-testid=record-drawer] [data-testid=key-text]').length >= 1")
        self.pointer_away()
        self.settle()
        ends = s.execute(KEY_ENDS)
        self.assertEqual(len(ends), len(FILE_NAMES), ends)
        for key, tail, whole, fits in ends:
            if not key.endswith(tail) or len(tail) < 12 or not whole or not fits:
                problems.append(f"drawer: key {key} shows its end as {tail!r} (whole: {whole}, fits: {fits})")
        if len({tail for _, tail, _, _ in ends}) != len(ends):
            problems.append(f"drawer: the keys' visible ends are not apart: {ends}")
        problems += [f"drawer: {p}" for p in s.execute(THROUGH_DRAWER)]
        problems += [f"drawer: {p}" for p in s.execute(COVERED, "[data-testid=record-drawer]")]
        self.shoot(f"sizes-drawer-{look}.png")
        self.click(".ant-drawer-close")
        self.wait("return !document.querySelector('[data-testid=record-drawer]')")

        self.assertFalse(problems, f"{look}:\n" + "\n".join(problems))

    def test_4_log_export_names_the_file(self):
        self.use_look("en", "light")
        self.go("settings", "settings-screen")
        self.call("test", "queue_dialog", {"answer": {"acceptDefault": True}})
        self.click("[data-testid=settings-export-logs]")
        self.wait("return [...document.querySelectorAll('.ant-message-notice')].some((e) => e.textContent.startsWith('Runtime logs exported: '))")
        dialog = self.call("test", "last_dialog")["ok"]
        path = os.path.join(self.documents, dialog["name"])
        self.toast(f"Runtime logs exported: {path}")
        self.assertTrue(os.path.isfile(path))
        self.shoot("sizes-log-export.png")

    def test_5_keyboard_and_labels(self):
        s = self.session
        self.use_look("en", "light")
        # The new-task dialog opens on its first field, and Enter there submits it: the empty
        # required fields say so.
        self.go("tasks", "tasks-screen")
        self.click("[data-testid=task-create]")
        self.wait("return !!document.querySelector('[data-testid=create-task-form]')")
        self.wait("return document.activeElement?.id === 'create-task-name'")
        s.press(ENTER)
        self.wait("return document.querySelectorAll('[data-testid=create-task-form] .ant-form-item-explain-error').length >= 2")
        # A 20-digit target count is held to what a JSON number carries exactly.
        s.execute("document.querySelector('#create-task-count').scrollIntoView({ block: 'center' })")
        s.type_into("#create-task-count", "100000000000000020000", replace=True)
        s.press(ENTER)
        self.wait("return document.querySelector('#create-task-count').value.replace(/,/g, '') === '9007199254740991'")
        s.press("\ue00c")
        self.wait("return !document.querySelector('[data-testid=create-task-form]')")

        # The switch's label toggles it.
        self.go("devices", "devices-screen")
        before = s.execute("return document.querySelector('[data-testid=devices-removable-only]').getAttribute('aria-checked')")
        self.click("[data-testid=devices-removable-only-label]")
        self.wait("return document.querySelector('[data-testid=devices-removable-only]').getAttribute('aria-checked') !== arguments[0]", before)
        self.click("[data-testid=devices-removable-only-label]")
        self.wait("return document.querySelector('[data-testid=devices-removable-only]').getAttribute('aria-checked') === arguments[0]", before)

    def test_6_an_update_without_checksum_says_why_it_cannot_be_confirmed(self):
        self.standin.control("POST", "/__control/config", {"ota_check": {
            "current_version": "v1.1.0", "latest_version": "v1.2.0", "need_upgrade": True,
            "message": "a new version is available", "release_id": "rel-12",
            "download_url": "https://dl.example.invalid/tavik.deb", "checksum": None, "release_notes": ""}})
        self.go("settings", "settings-screen")
        self.click("[data-testid=settings-check-update]")
        self.click("[data-testid=settings-update-now]")
        self.wait("return !!document.querySelector('[data-testid=update-confirm]')")
        self.assertTrue(self.session.execute("return document.querySelector('[data-testid=update-confirm-ok]').disabled"))
        self.wait_text(".ant-modal-footer [data-testid=update-confirm-blocked]",
                       "Cannot update: this release has no checksum to verify the installer")
        self.shoot("sizes-update-blocked.png")
        self.click(".ant-modal-footer .ant-btn:not(.ant-btn-primary)")
        self.wait("return !document.querySelector('[data-testid=update-confirm]')")


if __name__ == "__main__":
    unittest.main(verbosity=2)
