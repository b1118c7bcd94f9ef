"""Stand-in platform backend: envelope replies under /api/v1, scripted overrides, request log."""

from __future__ import annotations

import copy
import json
import secrets
import threading
import time
import urllib.parse
from datetime import datetime, timedelta, timezone

import tasks_backend
from httpbase import BodyError, Handler

API = "/api/v1"

# Endpoints that need "Authorization: Bearer <issued token>".
AUTHENTICATED = {
    ("GET", API + "/tenant/"),
    ("PUT", API + "/data/local_evaluate"),
    ("GET", API + "/tos_config/collector/temporary_credentials"),
    ("GET", API + "/tos_config/filter"),
    ("PUT", API + "/data/upload_result"),
    ("POST", API + "/data/"),
}


def parse_offset(text: str) -> timezone:
    """'+08:00' / '-05:30' / 'Z' -> timezone."""
    if text in ("Z", "z", "+00:00", "-00:00"):
        return timezone.utc
    sign = -1 if text[0] == "-" else 1
    hh, mm = text[1:].split(":")
    return timezone(sign * timedelta(hours=int(hh), minutes=int(mm)))


def rfc3339(ts: float, offset: str) -> str:
    return datetime.fromtimestamp(int(ts), tz=parse_offset(offset)).isoformat(timespec="seconds")


def default_settings(endpoint: str, region: str) -> dict:
    tenants = [
        {"id": "tenant-a", "name": "Tavik 测试组织", "code": "TVK"},
        {"id": "tenant-b", "name": "Second Lab", "code": None},
    ]
    return {
        # Switch the bearer check off to let tests reach endpoints without signing in.
        "check_auth": True,
        "users": {"operator": "operator-pass"},
        # None: the built-in profile (username = the sign-in name); a dict is sent as it is.
        "profile": None,
        "token_ttl_seconds": 7200,
        # Replaces the "expires" text of sign-in replies (e.g. one without an offset).
        "expires_text": None,
        "time_offset": "+08:00",
        # None: the organisation list is the built-in profile's tenants.
        "tenant_items": None,
        "credentials_ttl_seconds": 3600,
        # Replaces credentials.expired_time in replies; the store still uses the ttl.
        "credentials_expired_time_text": None,
        "storage_configs": [
            {
                "config_id": "cfg-default",
                "config_name": "默认存储",
                "is_default": True,
                "storage_type": "TOS",
                "tos_src_bucket": "tavik-test-bucket",
                "tos_src_bucket_prefix": "raw",
                "tos_region": region,
                "tos_endpoint_public": endpoint,
            },
            {
                "config_id": "cfg-archive",
                "config_name": "Archive",
                "is_default": False,
                "storage_type": "TOS",
                "tos_src_bucket": "tavik-archive-bucket",
                "tos_src_bucket_prefix": "",
                "tos_region": region,
                "tos_endpoint_public": f"https://{endpoint}/",
            },
        ],
        # The data of the update check's reply, sent as it is.
        "ota_check": {
            "current_version": "v1.1.0",
            "latest_version": "v1.1.0",
            "need_upgrade": False,
            "message": "already up to date",
        },
        # Form of the data of POST /data/ replies: "object" or "array" (the four values in order).
        "data_reply_form": "object",
        "_default_tenants": tenants,
        **tasks_backend.default_settings(),
    }


class CredentialRegistry:
    """Temporary storage credentials issued by the backend and checked by the store."""

    def __init__(self):
        self.lock = threading.Lock()
        self.by_ak: dict[str, dict] = {}
        self.issued: list[dict] = []

    def issue(self, ttl: float, region: str, bucket: str, config_id, tenant_id) -> dict:
        cred = {
            "access_key_id": "AKLT" + secrets.token_hex(10),
            "secret_access_key": secrets.token_urlsafe(30),
            "session_token": "STS." + secrets.token_urlsafe(48),
            "expires_at": int(time.time() + ttl),
            "region": region,
            "bucket": bucket,
            "config_id": config_id,
            "tenant_id": tenant_id,
            "issued_at": time.time(),
        }
        with self.lock:
            self.by_ak[cred["access_key_id"]] = cred
            self.issued.append(cred)
        return cred

    def find(self, ak: str):
        with self.lock:
            return self.by_ak.get(ak)

    def expire_all(self):
        with self.lock:
            for c in self.issued:
                c["expires_at"] = min(c["expires_at"], time.time() - 1)

    def snapshot(self):
        with self.lock:
            return [dict(c) for c in self.issued]

    def reset(self):
        with self.lock:
            self.by_ak.clear()
            self.issued.clear()


class BackendState:
    def __init__(self, endpoint: str, region: str, registry: CredentialRegistry):
        self.endpoint = endpoint
        self.region = region
        self.registry = registry
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.settings = default_settings(self.endpoint, self.region)
            self.access_tokens: dict[str, float] = {}
            self.refresh_tokens: dict[str, str] = {}  # token -> username
            self.log: list[dict] = []
            self.scripts: list[dict] = []
            self.counters: dict[str, int] = {}
            self.credentials_fetches = 0
            self.data_seq = 0
            self.registrations: list[dict] = []  # accepted POST /data/ bodies with their ids
            tasks_backend.reset(self)
        self.registry.reset()

    def configure(self, changes: dict) -> dict:
        with self.lock:
            for k, v in changes.items():
                if k not in self.settings or k.startswith("_"):
                    raise KeyError(k)
                self.settings[k] = copy.deepcopy(v)
            return self.public_settings()

    def public_settings(self) -> dict:
        return {k: v for k, v in self.settings.items() if not k.startswith("_")}

    def add_script(self, script: dict):
        if not isinstance(script.get("method"), str) or not isinstance(script.get("path"), str):
            raise ValueError("script needs text 'method' and 'path'")
        s = dict(script)
        s["method"] = s["method"].upper()
        s.setdefault("times", 1)
        with self.lock:
            self.scripts.append(s)

    def take_script(self, method: str, path: str, body: str = ""):
        with self.lock:
            for s in self.scripts:
                # "body_contains" narrows a script to requests whose body holds that text.
                if s["method"] == method and s["path"] == path and s.get("body_contains", "") in body:
                    if s["times"] > 0:
                        s["times"] -= 1
                        if s["times"] == 0:
                            self.scripts.remove(s)
                    return s
        return None

    # -- tokens ---------------------------------------------------------------
    def issue_session(self, username: str) -> dict:
        st = self.settings
        access = "at-" + secrets.token_urlsafe(24)
        refresh = "rt-" + secrets.token_urlsafe(24)
        expires_at = int(time.time() + st["token_ttl_seconds"])
        self.access_tokens[access] = expires_at
        self.refresh_tokens[refresh] = username
        expires = st["expires_text"] if st["expires_text"] is not None else rfc3339(expires_at, st["time_offset"])
        if st["profile"] is None:
            profile = {
                "username": username,
                "nickname": "测试操作员",
                "avatar": "",
                "roles": ["collector"],
                "permissions": ["data:upload", "task:read"],
                "tenant_id": "tenant-a",
                "tenant_name": "Tavik 测试组织",
                "tenant_code": "TVK",
                "tenants": copy.deepcopy(st["_default_tenants"]),
            }
        else:
            profile = copy.deepcopy(st["profile"])
        data = {"accessToken": access, "refreshToken": refresh, "expires": expires}
        data.update(profile)
        return data

    def token_ok(self, auth_header: str | None) -> bool:
        if not self.settings["check_auth"]:
            return True
        if not auth_header or not auth_header.startswith("Bearer "):
            return False
        exp = self.access_tokens.get(auth_header[len("Bearer "):])
        return exp is not None and exp > time.time()

    def default_config(self):
        cfgs = self.settings["storage_configs"]
        for c in cfgs:
            if c.get("is_default"):
                return c
        return cfgs[0] if cfgs else None


def envelope(code=0, msg="success", data=None) -> dict:
    return {"code": code, "msg": msg, "data": data}


class BackendHandler(Handler):
    state: BackendState  # set on the subclass made per server

    def do_GET(self):
        self.handle_api("GET")

    def do_POST(self):
        self.handle_api("POST")

    def do_PUT(self):
        self.handle_api("PUT")

    def do_DELETE(self):
        self.handle_api("DELETE")

    def do_HEAD(self):
        self.handle_api("HEAD")

    def do_PATCH(self):
        self.handle_api("PATCH")

    def handle_api(self, method: str):
        st = self.state
        path, _, query = self.path.partition("?")
        try:
            body = self.read_body()
        except BodyError as e:
            self.send_json(400, envelope(400, f"bad request body: {e}"))
            self.close_connection = True
            return
        entry = {
            "time": time.time(),
            "method": method,
            "path": path,
            "query": query,
            "query_pairs": urllib.parse.parse_qsl(query, keep_blank_values=True),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "scripted": False,
        }
        with st.lock:
            entry["seq"] = len(st.log) + 1
            st.log.append(entry)
            key = f"{method} {path}"
            st.counters[key] = st.counters.get(key, 0) + 1

        script = st.take_script(method, path, entry["body"])
        cut_body = False
        if script is not None:
            entry["scripted"] = True
            self.sleep_ms(script.get("delay_ms"))
            if script.get("drop"):
                self.drop_connection()
                return
            # "cut_body": do the work, then promise more reply body than is sent and close.
            cut_body = bool(script.get("cut_body"))
            if "status" in script or "body" in script:
                raw = script.get("body", "")
                data = raw.encode() if isinstance(raw, str) else json.dumps(raw, ensure_ascii=False).encode()
                if script.get("echo_request"):
                    # As a proxy's error page may: the request's head and body quoted after the text.
                    head = "".join(f"{k}: {v}\n" for k, v in self.headers.items())
                    data += f"\n{method} {self.path}\n{head}\n".encode() + body
                self.send_bytes(int(script.get("status", 200)), data,
                                script.get("content_type", "application/json; charset=utf-8"),
                                script.get("headers"))
                return
            # Only a delay: answer normally afterwards.

        with st.lock:
            needs_token = (method, path) in AUTHENTICATED or tasks_backend.handles(path)
            if needs_token and not st.token_ok(self.headers.get("Authorization")):
                reply = (401, envelope(401, "unauthorized"))
            else:
                reply = self.route(method, path, query, body)
        if cut_body:
            data = json.dumps(reply[1], ensure_ascii=False, separators=(",", ":")).encode()
            self.send_bytes(reply[0], data[: len(data) // 2], "application/json; charset=utf-8",
                            content_length=len(data) + 64)
            self.drop_connection()
            return
        self.send_json(*reply)

    # Every route runs under the state lock and returns (status, JSON value).
    def route(self, method, path, query, body):
        st = self.state
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if path == API + "/auth/login" and method == "POST":
            form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
            user, pw = form.get("username"), form.get("password")
            if user is None or pw is None:
                return 200, envelope(400, "username and password are required")
            if st.settings["users"].get(user) != pw:
                return 200, envelope(401, "用户名或密码错误")
            return 200, envelope(data=st.issue_session(user))
        if path == API + "/auth/refresh" and method == "POST":
            try:
                token = json.loads(body or b"null").get("refresh_token")
            except (ValueError, AttributeError):
                token = None
            user = st.refresh_tokens.pop(token, None) if isinstance(token, str) else None
            if user is None:
                return 200, envelope(401, "refresh token invalid or expired")
            return 200, envelope(data=st.issue_session(user))  # rotates the refresh token
        if path == API + "/tenant/" and method == "GET":
            items = st.settings["tenant_items"]
            if items is None:
                items = (st.settings["profile"] or {}).get("tenants", st.settings["_default_tenants"])
            return 200, envelope(data={
                "items": copy.deepcopy(items),
                "total": len(items),
                "page": int(q.get("page", "1") or 1),
                "page_size": int(q.get("page_size", "20") or 20),
            })
        if path == API + "/tos_config/collector/temporary_credentials" and method == "GET":
            return self.temporary_credentials(q)
        if path == API + "/tos_config/filter" and method == "GET":
            if not q.get("tenant_id"):
                return 200, envelope(400, "tenant_id is required")
            items = []
            for c in st.settings["storage_configs"][: int(q.get("limit", "20") or 20)]:
                items.append({
                    "id": c.get("config_id"),
                    "name": c.get("config_name"),
                    "extra": {
                        "is_default": c.get("is_default"),
                        "storage_type": c.get("storage_type"),
                        "tos_src_bucket": c.get("tos_src_bucket"),
                    },
                })
            return 200, envelope(data=items)
        if path in (API + "/data/local_evaluate", API + "/data/upload_result") and method == "PUT":
            return 200, envelope()
        if path == API + "/data/" and method == "POST":
            return self.create_data(q, body)
        task_reply = tasks_backend.route(st, method, path, q, body)
        if task_reply is not None:
            return task_reply
        if path == API + "/ota/device/check" and method == "POST":
            return 200, envelope(data=copy.deepcopy(st.settings["ota_check"]))
        if path == API + "/ota/device/report_result" and method == "POST":
            return 200, envelope()
        known = {p for _, p in AUTHENTICATED} | {API + "/auth/login", API + "/auth/refresh", API + "/ota/device/check",
                                                 API + "/ota/device/report_result"}
        if path in known:
            return 405, envelope(405, "method not allowed")
        return 404, envelope(404, "not found")

    def create_data(self, q, body):
        st = self.state
        try:
            req = json.loads(body)
        except ValueError:
            return 200, envelope(400, "body is not JSON")
        if not isinstance(req, dict) or not isinstance(req.get("session_path"), str):
            return 200, envelope(400, "session_path is required")
        tenant = q.get("tenant_id")
        if not tenant or req.get("tenant_id") != tenant:
            return 200, envelope(400, "tenant_id of the query and of the body differ")
        if tenant not in tasks_backend.user_tenants(st):
            return 200, envelope(403, f"tenant {tenant} is not one of the user's")
        if req.get("task_id") not in tasks_backend.task_ids(st, tenant):
            return 200, envelope(404, f"task {req.get('task_id')} not found in tenant {tenant}")
        st.data_seq += 1
        data = {
            "id": f"data-{st.data_seq}",
            "session_path": req["session_path"],
            "tos_bucket": req.get("tos_bucket"),
            "upload_tos": False,
        }
        st.registrations.append({"id": data["id"], "tenant_id": tenant, "body": req})
        if st.settings["data_reply_form"] == "array":
            return 200, envelope(data=[data["id"], data["session_path"], data["tos_bucket"], data["upload_tos"]])
        return 200, envelope(data=data)

    def temporary_credentials(self, q):
        st = self.state
        tenant = q.get("tenant_id")
        if not tenant:
            return 200, envelope(400, "tenant_id is required")
        if "config_id" in q:
            cfg = next((c for c in st.settings["storage_configs"] if c.get("config_id") == q["config_id"]), None)
            if cfg is None:
                return 200, envelope(404, f"storage config {q['config_id']} not found")
        else:
            cfg = st.default_config()
            if cfg is None:
                return 200, envelope(404, "no storage config")
        ttl = st.settings["credentials_ttl_seconds"]
        cred = st.registry.issue(ttl, cfg.get("tos_region"), cfg.get("tos_src_bucket"), cfg.get("config_id"), tenant)
        st.credentials_fetches += 1
        text = st.settings["credentials_expired_time_text"]
        data = copy.deepcopy(cfg)
        data["tenant_id"] = tenant
        data["credentials"] = {
            "access_key_id": cred["access_key_id"],
            "secret_access_key": cred["secret_access_key"],
            "session_token": cred["session_token"],
            "expired_time": text if text is not None else rfc3339(cred["expires_at"], st.settings["time_offset"]),
        }
        return 200, envelope(data=data)
