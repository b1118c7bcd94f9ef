"""Control API (plain HTTP) for tests: scripts, faults, logs, counters, settings, objects."""

from __future__ import annotations

import copy
import json
import urllib.parse

from backend import BackendState
from httpbase import BodyError, Handler
from store import StoreState, preload_object, set_download

P = "/__control"


class ControlHandler(Handler):
    backend: BackendState
    store: StoreState

    def do_GET(self):
        self.handle_control("GET")

    def do_POST(self):
        self.handle_control("POST")

    def do_PUT(self):
        self.handle_control("PUT")

    def do_DELETE(self):
        self.handle_control("DELETE")

    def handle_control(self, method):
        path, _, query = self.path.partition("?")
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        try:
            body = self.read_body()
            status, value = self.route(method, path, q, body)
        except BodyError as e:
            self.close_connection = True
            status, value = 400, {"error": str(e)}
        except (ValueError, KeyError, TypeError) as e:
            status, value = 400, {"error": f"{type(e).__name__}: {e}"}
        self.send_json(status, value)

    @staticmethod
    def _json(body: bytes):
        return json.loads(body) if body.strip() else {}

    def route(self, method, path, q, body):
        be, st = self.backend, self.store
        if (method, path) == ("POST", P + "/reset"):
            be.reset()
            st.reset()
            return 200, {"ok": True}

        # -- backend ------------------------------------------------------------
        if (method, path) == ("GET", P + "/requests"):
            with be.lock:
                items = [e for e in be.log
                         if q.get("method", e["method"]) == e["method"] and q.get("path", e["path"]) == e["path"]]
                return 200, items
        if (method, path) == ("GET", P + "/registrations"):
            with be.lock:
                return 200, copy.deepcopy(be.registrations)
        if (method, path) == ("GET", P + "/counters"):
            with be.lock:
                return 200, {"requests": dict(be.counters), "credentials_fetches": be.credentials_fetches}
        if (method, path) == ("POST", P + "/script"):
            doc = self._json(body)
            for s in doc if isinstance(doc, list) else [doc]:
                be.add_script(s)
            return 200, {"ok": True}
        if path == P + "/config" and method in ("GET", "POST"):
            if method == "GET":
                with be.lock:
                    return 200, be.public_settings()
            return 200, be.configure(self._json(body))
        if (method, path) == ("GET", P + "/credentials"):
            with be.lock:
                fetches = be.credentials_fetches
            return 200, {"fetches": fetches, "issued": be.registry.snapshot()}
        if (method, path) == ("POST", P + "/credentials/expire"):
            be.registry.expire_all()
            return 200, {"ok": True}

        # -- object store ---------------------------------------------------------
        if (method, path) == ("GET", P + "/store/requests"):
            with st.lock:
                return 200, [e for e in st.log if q.get("op", e["op"]) == e["op"]]
        if (method, path) == ("GET", P + "/store/counters"):
            with st.lock:
                return 200, dict(st.counters)
        if (method, path) == ("POST", P + "/store/fault"):
            doc = self._json(body)
            for f in doc if isinstance(doc, list) else [doc]:
                st.add_fault(f)
            return 200, {"ok": True}
        if path == P + "/store/config" and method in ("GET", "POST"):
            if method == "GET":
                with st.lock:
                    return 200, dict(st.settings)
            return 200, st.configure(self._json(body))
        if (method, path) == ("POST", P + "/store/hold"):
            doc = self._json(body)
            for h in doc if isinstance(doc, list) else [doc]:
                st.add_hold(h)
            return 200, {"ok": True}
        if (method, path) == ("POST", P + "/store/release"):
            st.release(self._json(body).get("op"))
            return 200, {"ok": True}
        if (method, path) == ("GET", P + "/store/held"):
            return 200, st.held()
        if (method, path) == ("GET", P + "/store/inflight"):
            with st.lock:
                return 200, {op: dict(g) for op, g in st.inflight.items()}
        if (method, path) == ("GET", P + "/store/objects"):
            return 200, st.object_list()
        if (method, path) == ("GET", P + "/store/uploads"):
            return 200, st.upload_list()
        if path == P + "/store/object" and method in ("PUT", "DELETE"):
            bucket, key = q["bucket"], q["key"]
            if method == "PUT":
                return 200, preload_object(st, bucket, key, body, self.headers.get("Content-Type"))
            return (200, {"ok": True}) if st.delete_object(bucket, key) else (404, {"error": "no such object"})
        if (method, path) == ("PUT", P + "/store/download"):
            return 200, set_download(st, q["path"], body, q)
        return 404, {"error": f"no control endpoint {method} {path}"}
