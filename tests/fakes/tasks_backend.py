"""Stand-in task endpoints of the backend: personal tasks, creation options, scenes, schedules.

Hooked into backend.BackendHandler; every route runs under the backend state's lock. Replies have
the backend's shapes: personal tasks as {id, name, en_name, status, remark, created_at, out_task_id,
assignee_email, data_count, current_data_count, collection_devices, scene_type, scene_name} (plus
tenant_id), schedules as {task_id, sub_task_id, name, out_task_id, en_name, remark, subtask_status,
start_date, workstation, scene_type, scene_name, data_count, current_data_count, collection_devices}.
"""

from __future__ import annotations

import copy
import json
import urllib.parse
from datetime import date, datetime, timezone

API = "/api/v1"

# Endpoint paths (below /api/v1) of the fixed routes; ids follow the three prefixes.
FIXED = {
    ("GET", "/personal-task/create-options"),
    ("GET", "/personal-task/my-tasks"),
    ("GET", "/scene/filter"),
    ("GET", "/subtask/today_tasks_by_user"),
    ("GET", "/subtask/history_tasks_by_user"),
    ("POST", "/task/"),
    ("POST", "/task/translate"),
}
WITH_ID = {("PUT", "/subtask/accept/"), ("PUT", "/task/close/"), ("DELETE", "/task/")}

# A small translation table for POST /task/translate; other texts come back unchanged.
TRANSLATIONS = {"拿杯子": "Pick Cup", "采集任务": "Collection Task", "厨房整理": "Kitchen Tidy"}


def default_settings() -> dict:
    """Keys added to the backend's settings (changeable through /__control/config)."""
    return {
        "task_create_options": {
            "account_type": "formal",
            "projects": [
                {"id": "proj-1", "name": "家居采集", "demander": "Lab A",
                 "models": [{"code": "KXM4B00", "name": "Tavik Kestrix"},
                            {"code": "OTHER01", "name": "Other device"}]},
                {"id": "proj-2", "name": "Other only",
                 "models": [{"code": "kxm4b00", "name": "lower case"}]},
            ],
        },
        "task_scenes": [
            {"label": "厨房", "value": "kitchen", "name": "Kitchen"},
            {"label": "客厅", "value": "living_room", "name": "Living room"},
        ],
        # Schedules of every tenant; "today" lists those whose start_date begins with
        # `task_today` (None: the server's local date), "history" those within the range.
        "task_schedules": [
            {"tenant_id": "tenant-a", "task_id": "task-e1", "sub_task_id": "sub-1", "name": "排期一",
             "out_task_id": "E-001", "en_name": "Pick Cup", "remark": None, "subtask_status": "PENDING",
             "start_date": None, "workstation": "WS-1", "scene_type": "kitchen", "scene_name": "厨房",
             "data_count": 10, "current_data_count": 0, "collection_devices": ["KXM4B00"]},
            {"tenant_id": "tenant-a", "task_id": "task-e2", "sub_task_id": "sub-2", "name": "旧排期",
             "out_task_id": "E-002", "en_name": "Wipe Table", "subtask_status": "DONE",
             "start_date": "2024-05-01", "scene_type": None},
            {"tenant_id": "tenant-b", "task_id": "task-e3", "sub_task_id": "sub-3", "name": "Other tenant",
             "start_date": "2024-05-02"},
        ],
        "task_today": None,
        # Personal tasks present at start (created ones are added).
        "personal_tasks": [],
    }


def reset(state) -> None:
    """Fresh task state on the backend state (call under its lock or before serving)."""
    state.task_seq = 0
    state.created_tasks = []  # personal tasks made through POST /task/
    state.closed_tasks = set()
    state.deleted_tasks = set()
    state.accepted = {}  # sub_task_id -> workstation or None


def handles(path: str) -> bool:
    """True for every path of the task endpoints (all need the bearer token)."""
    if not path.startswith(API):
        return False
    rel = path[len(API):]
    return any(rel == p for _, p in FIXED) or any(rel.startswith(p) and len(rel) > len(p) for _, p in WITH_ID)


def envelope(code=0, msg="success", data=None) -> dict:
    return {"code": code, "msg": msg, "data": data}


def user_tenants(state) -> list[str]:
    profile = state.settings["profile"] or {}
    return [t.get("id") for t in profile.get("tenants", state.settings["_default_tenants"])]


def personal_tasks(state) -> list[dict]:
    gone = state.deleted_tasks
    out = []
    for t in state.settings["personal_tasks"] + state.created_tasks:
        if t["id"] in gone:
            continue
        t = copy.deepcopy(t)
        if t["id"] in state.closed_tasks:
            t["status"] = "CLOSED"
        out.append(t)
    return out


def task_ids(state, tenant: str) -> set[str]:
    """Ids of the tenant's tasks: its personal tasks and the tasks of its schedules."""
    ids = {t["id"] for t in personal_tasks(state) if t.get("tenant_id") == tenant}
    ids.update(s["task_id"] for s in state.settings["task_schedules"] if s.get("tenant_id") == tenant)
    return ids


def schedule_view(state, s: dict) -> dict:
    s = copy.deepcopy(s)
    if s.get("start_date") is None and "start_date" in s:
        s["start_date"] = state.settings["task_today"] or date.today().isoformat()
    if s["sub_task_id"] in state.accepted:
        s["subtask_status"] = "ACCEPTED"
        if state.accepted[s["sub_task_id"]] is not None:
            s["workstation"] = state.accepted[s["sub_task_id"]]
    return s


def route(state, method: str, path: str, q: dict, body: bytes):
    """(status, envelope) for a task endpoint, or None when the path is not one."""
    if not handles(path):
        return None
    rel = path[len(API):]
    for m, prefix in WITH_ID:
        if m == method and rel.startswith(prefix) and len(rel) > len(prefix):
            raw = rel[len(prefix):]
            if "/" in raw:
                break
            return with_id(state, method, prefix, urllib.parse.unquote(raw), q)
    if (method, rel) not in FIXED:
        return 405, envelope(405, "method not allowed")

    tenant = q.get("tenant_id")
    scoped = rel != "/scene/filter" and rel != "/task/translate"
    if scoped and tenant not in user_tenants(state):
        return 200, envelope(400, f"tenant_id {tenant!r} is not one of the user's organisations")

    if rel == "/personal-task/create-options":
        return 200, envelope(data=copy.deepcopy(state.settings["task_create_options"]))
    if rel == "/personal-task/my-tasks":
        return my_tasks(state, tenant, q)
    if rel == "/scene/filter":
        return 200, envelope(data=copy.deepcopy(state.settings["task_scenes"]))
    if rel == "/subtask/today_tasks_by_user":
        today = state.settings["task_today"] or date.today().isoformat()
        items = [schedule_view(state, s) for s in state.settings["task_schedules"] if s.get("tenant_id") == tenant]
        return 200, envelope(data=[s for s in items if (s.get("start_date") or "").startswith(today)])
    if rel == "/subtask/history_tasks_by_user":
        start, end = q.get("start_date", ""), q.get("end_date", "")
        items = [schedule_view(state, s) for s in state.settings["task_schedules"] if s.get("tenant_id") == tenant]
        return 200, envelope(data=[s for s in items if start <= (s.get("start_date") or "")[:10] <= end])
    if rel == "/task/":
        return create_task(state, tenant, body)
    if rel == "/task/translate":
        try:
            query = json.loads(body).get("query")
        except (ValueError, AttributeError):
            query = None
        if not isinstance(query, str):
            return 200, envelope(400, "query is required")
        return 200, envelope(data=TRANSLATIONS.get(query, query))
    return 404, envelope(404, "not found")


def my_tasks(state, tenant, q):
    kw = q.get("kw", "")
    current = int(q.get("current", "1") or 1)
    size = int(q.get("size", "20") or 20)
    items = [t for t in personal_tasks(state) if t.get("tenant_id") == tenant]
    if kw:
        items = [t for t in items if any(kw in (t.get(k) or "") for k in ("name", "en_name", "out_task_id"))]
    start = max(current - 1, 0) * size
    return 200, envelope(data={"items": items[start:start + size], "total": len(items), "current": current,
                               "size": size})


def create_task(state, tenant, body):
    try:
        req = json.loads(body)
    except ValueError:
        return 200, envelope(400, "body is not JSON")
    if not isinstance(req, dict):
        return 200, envelope(400, "body is not an object")
    if req.get("tenant_id") != tenant:
        return 200, envelope(400, "tenant_id of the query and of the body differ")
    for key in ("name", "en_name", "out_task_id", "project_id", "scene_type", "assignee_email"):
        if not isinstance(req.get(key), str):
            return 200, envelope(400, f"{key} is required")
    if any(t.get("out_task_id") == req["out_task_id"] for t in personal_tasks(state)):
        return 200, envelope(409, f"out_task_id {req['out_task_id']} already exists")
    state.task_seq += 1
    scene = next((s for s in state.settings["task_scenes"] if s.get("value") == req["scene_type"]), None)
    now = datetime.now(timezone.utc).replace(tzinfo=None)
    task = {
        "id": f"task-p{state.task_seq}",
        "name": req["name"],
        "en_name": req["en_name"],
        "status": "ACTIVE",
        "remark": None,
        # The backend writes its creation time without an offset, in UTC.
        "created_at": now.isoformat(sep=" ", timespec="microseconds"),
        "out_task_id": req["out_task_id"],
        "assignee_email": req["assignee_email"],
        "data_count": req.get("data_count"),
        "current_data_count": 0,
        "collection_devices": req.get("collection_devices"),
        "scene_type": req["scene_type"],
        "scene_name": scene.get("label") if scene else None,
        "tenant_id": tenant,
        "project_id": req["project_id"],
    }
    state.created_tasks.append(task)
    return 200, envelope(data=copy.deepcopy(task))


def with_id(state, method, prefix, ident, q):
    if prefix == "/subtask/accept/":
        tenant = q.get("tenant_id")
        if tenant not in user_tenants(state):
            return 200, envelope(400, f"tenant_id {tenant!r} is not one of the user's organisations")
        if not any(s["sub_task_id"] == ident and s.get("tenant_id") == tenant
                   for s in state.settings["task_schedules"]):
            return 200, envelope(404, f"subtask {ident} not found")
        state.accepted[ident] = q.get("workstation")
        return 200, envelope()
    known = {t["id"] for t in personal_tasks(state)}
    if ident not in known:
        return 200, envelope(404, f"task {ident} not found")
    if prefix == "/task/close/":
        state.closed_tasks.add(ident)
        return 200, envelope(data={"id": ident, "status": "CLOSED"})
    state.deleted_tasks.add(ident)
    return 200, envelope(data=True)
