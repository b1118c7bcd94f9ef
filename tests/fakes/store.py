"""Stand-in object store: virtual-host buckets, TOS4-HMAC-SHA256 checked on every request,
put object, multipart create / part / complete / abort, head object, fault injection."""

from __future__ import annotations

import calendar
import hashlib
import hmac
import json
import os
import secrets
import shutil
import threading
import time
import urllib.parse
import uuid
from email.utils import formatdate
from xml.sax.saxutils import escape

import tos_v4
from httpbase import BodyError, Handler

MAX_COMPLETE_BODY = 1024 * 1024
MAX_PART_NUMBER = 10000


class StoreError(Exception):
    def __init__(self, status: int, code: str, message: str, extra: dict | None = None):
        super().__init__(message)
        self.status, self.code, self.message, self.extra = status, code, message, extra or {}


class StoreState:
    def __init__(self, endpoint: str, registry, blob_dir: str):
        self.endpoint = endpoint.lower()
        self.registry = registry
        self.blob_dir = blob_dir
        self.lock = threading.Lock()
        os.makedirs(blob_dir, exist_ok=True)
        self.reset()

    def reset(self):
        with self.lock:
            self.objects: dict[tuple[str, str], dict] = {}
            self.uploads: dict[str, dict] = {}
            self.faults: list[dict] = []
            self.log: list[dict] = []
            self.counters: dict[str, int] = {}
            self.settings = {"reply_format": "json", "max_skew_seconds": 900,
                             "upload_id_style": "hex", "discard_bytes": False, "slow_read_bps": None}
            self.inflight: dict[str, dict] = {}
            for h in getattr(self, "holds", []):
                h["event"].set()
            self.holds: list[dict] = []
            # Unsigned GET routes serving files (installers): path -> {"data", "options"}.
            self.downloads: dict[str, dict] = {}
            for name in os.listdir(self.blob_dir):
                try:
                    os.remove(os.path.join(self.blob_dir, name))
                except OSError:
                    pass

    def new_blob(self) -> str:
        return os.path.join(self.blob_dir, uuid.uuid4().hex)

    def body_sink(self, op: str) -> str:
        """Where a request body goes: a new blob, or nowhere when object bytes are only hashed."""
        if self.settings["discard_bytes"] and op in ("put_object", "upload_part"):
            return os.devnull
        return self.new_blob()

    def configure(self, changes: dict) -> dict:
        with self.lock:
            for k, v in changes.items():
                if k not in self.settings:
                    raise KeyError(k)
                if k == "reply_format" and v not in ("json", "xml"):
                    raise ValueError("reply_format must be json or xml")
                if k == "upload_id_style" and v not in ("hex", "tricky"):
                    raise ValueError("upload_id_style must be hex or tricky")
                self.settings[k] = v
            return dict(self.settings)

    def add_fault(self, fault: dict):
        if not isinstance(fault.get("op"), str):
            raise ValueError("fault needs text 'op'")
        f = dict(fault)
        f.setdefault("times", 1)
        with self.lock:
            self.faults.append(f)

    # -- the in-flight gauge: requests of each operation between their head and their reply ----
    def enter(self, op: str):
        with self.lock:
            g = self.inflight.setdefault(op, {"now": 0, "max": 0})
            g["now"] += 1
            g["max"] = max(g["max"], g["now"])

    def leave(self, op: str):
        with self.lock:
            g = self.inflight.get(op)
            if g is not None and g["now"] > 0:
                g["now"] -= 1

    # -- the hold gate: matching requests wait (body read, signature checked) until released ---
    def add_hold(self, hold: dict):
        if not isinstance(hold.get("op"), str):
            raise ValueError("hold needs text 'op'")
        h = {k: hold[k] for k in ("op", "key", "part_number") if k in hold}
        h.update(event=threading.Event(), held=0, passed=0)
        with self.lock:
            self.holds.append(h)

    def release(self, op=None):
        with self.lock:
            keep = []
            for h in self.holds:
                if op is None or h["op"] == op:
                    h["event"].set()
                else:
                    keep.append(h)
            self.holds = keep

    def held(self) -> dict:
        with self.lock:
            out: dict[str, int] = {}
            for h in self.holds:
                out[h["op"]] = out.get(h["op"], 0) + h["held"]
            return out

    def wait_at_gate(self, op: str, key: str, part_number):
        with self.lock:
            gate = None
            for h in self.holds:
                if h["op"] == op and h.get("key", key) == key and \
                        str(h.get("part_number", part_number)) == str(part_number):
                    gate = h
                    break
            if gate is None:
                return
            gate["held"] += 1
        gate["event"].wait(300)
        with self.lock:
            gate["held"] -= 1
            gate["passed"] += 1

    def new_upload_id(self) -> str:
        if self.settings["upload_id_style"] == "tricky":
            # Characters that must be percent-encoded in a query and in its signature.
            return f"a+b/c=d{uuid.uuid4().hex}=="
        return uuid.uuid4().hex

    def take_fault(self, op: str, key: str, part_number):
        with self.lock:
            for f in self.faults:
                if f["op"] != op:
                    continue
                if "key" in f and f["key"] != key:
                    continue
                if "part_number" in f and str(f["part_number"]) != str(part_number):
                    continue
                if f["times"] > 0:
                    f["times"] -= 1
                    if f["times"] == 0:
                        self.faults.remove(f)
                return f
        return None

    def put_object(self, bucket: str, key: str, blob: str, size: int, etag: str, sha256: str, content_type):
        with self.lock:
            old = self.objects.get((bucket, key))
            self.objects[(bucket, key)] = {
                "bucket": bucket, "key": key, "blob": blob, "size": size, "etag": etag,
                "sha256": sha256, "content_type": content_type, "mtime": time.time(),
            }
        if old:
            _remove(old["blob"])

    def delete_object(self, bucket: str, key: str) -> bool:
        with self.lock:
            old = self.objects.pop((bucket, key), None)
        if old:
            _remove(old["blob"])
        return old is not None

    def object_list(self):
        with self.lock:
            return [{k: v for k, v in o.items() if k != "blob"} for o in self.objects.values()]

    def upload_list(self):
        with self.lock:
            return [{
                "upload_id": uid, "bucket": u["bucket"], "key": u["key"],
                "parts": sorted(int(n) for n in u["parts"]),
            } for uid, u in self.uploads.items()]


def _remove(path):
    if path is None or path == os.devnull:
        return
    try:
        os.remove(path)
    except OSError:
        pass


def _query_params(raw_query: str) -> dict:
    out = {}
    for piece in raw_query.split("&"):
        if piece:
            k, _, v = piece.partition("=")
            out[urllib.parse.unquote(k)] = urllib.parse.unquote(v)
    return out


class StoreHandler(Handler):
    state: StoreState

    def setup(self):
        super().setup()
        # The TLS handshake runs here, on the connection's own thread, not in accept().
        do_handshake = getattr(self.connection, "do_handshake", None)
        if do_handshake:
            do_handshake()

    def do_PUT(self):
        self.handle_store("PUT")

    def do_POST(self):
        self.handle_store("POST")

    def do_DELETE(self):
        self.handle_store("DELETE")

    def do_HEAD(self):
        self.handle_store("HEAD")

    def do_GET(self):
        self.handle_store("GET")

    # -- replies --------------------------------------------------------------
    def reply(self, status: int, body: bytes = b"", content_type=None, headers=None, overrides=None):
        """Send with the request id; `overrides` (from a fault) replace or, with None, remove headers."""
        hdrs = {"x-tos-request-id": self.request_id}
        hdrs.update(headers or {})
        for k, v in (overrides or {}).items():
            for existing in [h for h in hdrs if h.lower() == k.lower()]:
                del hdrs[existing]
            hdrs[k] = v
        if self.entry is not None:
            self.entry["status"] = status
        head = self.command == "HEAD"
        if self.trickle_ms and not head and body:
            # The whole body is promised, then sent one byte at a time.
            self.send_response(status)
            for k, v in hdrs.items():
                if v is not None:
                    self.send_header(k, str(v))
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    self.sleep_ms(self.trickle_ms)
            except OSError:
                self.close_connection = True
            return
        if self.cut_body and not head:
            # The head promises more than is sent, then the connection ends inside the body.
            if not body:
                body = b"{}"
            self.send_bytes(status, body[: max(0, len(body) // 2)], content_type, hdrs,
                            content_length=len(body) + 64)
            self.drop_connection()
            return
        self.send_bytes(status, body, content_type, hdrs, head_only=head,
                        content_length=0 if head and status >= 300 else None)

    def document(self, root: str, fields: dict) -> tuple[bytes, str]:
        if self.state.settings["reply_format"] == "xml":
            inner = "".join(f"<{k}>{escape(str(v))}</{k}>" for k, v in fields.items())
            return (f'<?xml version="1.0" encoding="UTF-8"?>\n<{root}>{inner}</{root}>').encode(), "application/xml"
        return json.dumps(fields, ensure_ascii=False).encode(), "application/json"

    def error(self, err: StoreError, overrides=None):
        if self.entry is not None:
            self.entry["error_code"] = err.code
            self.entry["error_message"] = err.message
        fields = {"Code": err.code, "Message": err.message, "RequestId": self.request_id,
                  "HostId": self.headers.get("Host", ""), "Resource": self.raw_path}
        fields.update(err.extra)
        body, ctype = self.document("Error", fields)
        self.reply(err.status, body, ctype, overrides=overrides)

    # -- request --------------------------------------------------------------
    def handle_store(self, method: str):
        st = self.state
        self.entry = None
        self.request_id = secrets.token_hex(12)
        self.raw_path, _, self.raw_query = self.path.partition("?")
        if method == "GET":
            with st.lock:
                download = st.downloads.get(self.raw_path)
            if download is not None:
                self.serve_download(download)
                return
        self.cut_body = False
        self.trickle_ms = None
        op = self.operation(method, _query_params(self.raw_query))
        st.enter(op)
        try:
            self.handle_op(method, op)
        finally:
            st.leave(op)

    def handle_op(self, method: str, op: str):
        st = self.state
        blob = st.body_sink(op)
        try:
            size, sha, md5 = self.stream_body_to(blob, lambda: st.settings["slow_read_bps"])
        except (BodyError, ValueError) as e:
            _remove(blob)
            self.close_connection = True
            self.error(StoreError(400, "IncompleteBody", f"request body could not be read: {e}"))
            return
        keep_blob = False
        try:
            keep_blob = self.process(method, blob, size, sha, md5)
        except StoreError as e:
            self.error(e)
        finally:
            if not keep_blob:
                _remove(blob)

    def process(self, method, blob, size, sha, md5) -> bool:
        """Returns True when the body file became part of the store."""
        st = self.state
        params = _query_params(self.raw_query)
        op = self.operation(method, params)
        host = (self.headers.get("Host") or "").strip().lower()
        bucket = self.bucket_of(host)
        try:
            key, _ = tos_v4.canonical_path(self.raw_path)
        except UnicodeDecodeError:
            key = None
        part_number = params.get("partNumber")
        entry = {
            "time": time.time(), "op": op, "method": method, "path": self.raw_path,
            "query": self.raw_query, "host": host, "bucket": bucket, "key": key,
            "part_number": part_number, "upload_id": params.get("uploadId"),
            "body_size": size, "body_sha256": sha, "content_type": self.headers.get("Content-Type"),
            "headers": [[k, v] for k, v in self.headers.items()],
            "status": None, "error_code": None, "fault": False,
        }
        with st.lock:
            entry["seq"] = len(st.log) + 1
            st.log.append(entry)
            st.counters[op] = st.counters.get(op, 0) + 1
        self.entry = entry

        if bucket is None:
            raise StoreError(400, "InvalidHost", f"Host {host!r} is not <bucket>.{st.endpoint}")
        if key is None:
            raise StoreError(400, "InvalidObjectName", "object key is not UTF-8")
        if not key:
            raise StoreError(400, "InvalidObjectName", "bucket-level requests are not served here")
        if op == "unsupported":
            raise StoreError(405, "MethodNotAllowed", f"{method} with query {self.raw_query!r} is not served here")

        self.verify(method, bucket, sha)
        st.wait_at_gate(op, key, part_number)

        fault = st.take_fault(op, key, part_number)
        overrides = None
        omit_etag = False
        if fault is not None:
            entry["fault"] = True
            self.sleep_ms(fault.get("delay_ms"))
            if fault.get("drop"):
                entry["status"] = "dropped"
                self.drop_connection()
                return False
            overrides = fault.get("headers")
            omit_etag = bool(fault.get("omit_etag"))
            self.cut_body = bool(fault.get("cut_body"))
            self.trickle_ms = fault.get("trickle_ms")
            if "status" in fault:
                status = int(fault["status"])
                text = fault.get("body")
                if text is None:
                    body, ctype = self.document("Error", {
                        "Code": "InjectedFault", "Message": f"injected {status} for {op}",
                        "RequestId": self.request_id})
                else:
                    body, ctype = text.encode(), fault.get("content_type", "text/plain; charset=utf-8")
                pad = int(fault.get("body_len", 0)) - len(body)
                if pad > 0:
                    body += b"x" * pad
                entry["error_code"] = "InjectedFault"
                self.reply(status, body, ctype, overrides=overrides)
                return False

        return getattr(self, "op_" + op)(bucket, key, params, blob, size, sha, md5, overrides, omit_etag)

    @staticmethod
    def operation(method, params) -> str:
        if method == "PUT":
            return "upload_part" if ("partNumber" in params or "uploadId" in params) else "put_object"
        if method == "POST":
            if "uploads" in params:
                return "create_multipart_upload"
            if "uploadId" in params:
                return "complete_multipart_upload"
        if method == "DELETE" and "uploadId" in params:
            return "abort_multipart_upload"
        if method == "HEAD" and not params:
            return "head_object"
        return "unsupported"

    def bucket_of(self, host: str):
        name = host.rsplit(":", 1)[0] if ":" in host else host
        suffix = "." + self.state.endpoint
        if not name.endswith(suffix):
            return None
        bucket = name[: -len(suffix)]
        return bucket if bucket and "." not in bucket else None

    def verify(self, method: str, bucket: str, body_sha256: str):
        st = self.state
        auth = self.headers.get("Authorization")
        if not auth:
            raise StoreError(403, "AccessDenied", "request is not signed: Authorization header missing")
        try:
            ah = tos_v4.parse_authorization(auth)
        except ValueError as e:
            raise StoreError(403, "AuthorizationHeaderMalformed", str(e))
        cred = st.registry.find(ah.access_key_id)
        if cred is None:
            raise StoreError(403, "InvalidAccessKeyId", f"access key {ah.access_key_id} was never issued")
        xdate = self.headers.get("x-tos-date") or ""
        if not tos_v4.is_request_time(xdate):
            raise StoreError(403, "AccessDenied", f"x-tos-date {xdate!r} is not YYYYMMDDTHHMMSSZ")
        if ah.date != xdate[:8]:
            raise StoreError(403, "AuthorizationHeaderMalformed",
                             f"credential scope date {ah.date} differs from x-tos-date {xdate}")
        if ah.region != cred["region"]:
            raise StoreError(403, "AuthorizationHeaderMalformed",
                             f"credential scope region {ah.region} differs from {cred['region']}")
        if ah.service != tos_v4.SERVICE or ah.terminator != tos_v4.TERMINATOR:
            raise StoreError(403, "AuthorizationHeaderMalformed",
                             f"credential scope must end with /{tos_v4.SERVICE}/{tos_v4.TERMINATOR}")
        skew = st.settings["max_skew_seconds"]
        if skew is not None:
            signed_at = calendar.timegm(time.strptime(xdate, "%Y%m%dT%H%M%SZ"))
            if abs(time.time() - signed_at) > skew:
                raise StoreError(403, "RequestTimeTooSkewed",
                                 f"x-tos-date {xdate} is more than {skew}s from the store's clock")
        token = self.headers.get("x-tos-security-token")
        if token != cred["session_token"]:
            raise StoreError(403, "InvalidSecurityToken",
                             "x-tos-security-token is missing or not the one issued with this access key")
        if time.time() >= cred["expires_at"]:
            raise StoreError(403, "ExpiredToken", "the temporary credentials have expired")
        if bucket != cred["bucket"]:
            raise StoreError(403, "AccessDenied",
                             f"credentials were issued for bucket {cred['bucket']}, not {bucket}")
        for name in tos_v4.REQUIRED_SIGNED:
            if name not in ah.signed_headers:
                raise StoreError(403, "AccessDenied", f"header {name} must be signed")
        claimed = self.headers.get("x-tos-content-sha256") or ""
        if not tos_v4.is_sha256_hex(claimed):
            raise StoreError(400, "InvalidArgument",
                             f"x-tos-content-sha256 must be the lower-case SHA-256 hex of the body, got {claimed!r}")
        try:
            creq = tos_v4.canonical_request_from_wire(method, self.raw_path, self.raw_query, self.headers,
                                                      ah.signed_headers, claimed)
        except KeyError as e:
            raise StoreError(403, "AccessDenied", f"signed header {e.args[0]} is not in the request")
        scope = f"{ah.date}/{ah.region}/{ah.service}/{ah.terminator}"
        sts = tos_v4.string_to_sign(xdate, scope, creq)
        expected = tos_v4.sign(cred["secret_access_key"], ah.date, ah.region, sts)
        if not hmac.compare_digest(expected, ah.signature):
            raise StoreError(403, "SignatureDoesNotMatch",
                             "the request signature we calculated does not match the signature you provided",
                             {"CanonicalRequest": creq, "StringToSign": sts})
        if claimed != body_sha256:
            raise StoreError(400, "ContentSHA256Mismatch",
                             f"x-tos-content-sha256 {claimed} does not match the body's SHA-256 {body_sha256}")

    # -- downloads --------------------------------------------------------------
    def serve_download(self, download: dict):
        """A file on any host, unsigned, shaped by the route's options (see set_download)."""
        st = self.state
        o = download["options"]
        data = download["data"]
        entry = {
            "time": time.time(), "op": "download", "method": "GET", "path": self.raw_path,
            "query": self.raw_query, "host": (self.headers.get("Host") or "").lower(), "bucket": None,
            "key": None, "part_number": None, "upload_id": None, "body_size": 0, "body_sha256": None,
            "content_type": None, "headers": [[k, v] for k, v in self.headers.items()],
            "status": None, "error_code": None, "fault": False,
        }
        with st.lock:
            entry["seq"] = len(st.log) + 1
            st.log.append(entry)
            st.counters["download"] = st.counters.get("download", 0) + 1
        self.entry = entry
        self.sleep_ms(o.get("delay_ms"))
        if o.get("drop"):
            entry["status"] = "dropped"
            self.drop_connection()
            return
        if o.get("redirect"):
            entry["status"] = int(o.get("status", 302))
            self.send_bytes(entry["status"], b"", None, {"Location": o["redirect"]})
            return
        if "status" in o:
            entry["status"] = int(o["status"])
            self.send_bytes(entry["status"], f"injected {o['status']}".encode(), "text/plain")
            return
        entry["status"] = 200
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.debian.binary-package")
        length = o.get("length", "exact")
        chunked = length == "none"
        if "content_length" in o:
            self.send_header("Content-Length", str(o["content_length"]))
            self.close_connection = True
        elif length == "exact":
            self.send_header("Content-Length", str(len(data)))
        elif chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:  # "close": the body ends when the connection does
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        piece = max(1, int(o.get("piece", 64 * 1024)))
        drop_after = o.get("drop_after")
        stall_after, stalled = o.get("stall_after"), False
        sent = 0
        try:
            while sent < len(data):
                end = min(len(data), sent + piece)
                if drop_after is not None:
                    end = min(end, max(sent, int(drop_after)))
                chunk = data[sent:end]
                if chunk:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk) if chunked else chunk)
                    self.wfile.flush()
                sent = end
                if drop_after is not None and sent >= int(drop_after):
                    entry["status"] = "dropped"
                    self.drop_connection()
                    return
                if stall_after is not None and not stalled and sent >= int(stall_after):
                    stalled = True
                    self.sleep_ms(o.get("stall_ms", 0))
                self.sleep_ms(o.get("pause_ms"))
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    # -- operations -------------------------------------------------------------
    def op_put_object(self, bucket, key, params, blob, size, sha, md5, overrides, omit_etag):
        etag = f'"{md5}"'
        self.state.put_object(bucket, key, blob, size, etag, sha, self.headers.get("Content-Type"))
        self.reply(200, headers={} if omit_etag else {"ETag": etag}, overrides=overrides)
        return True

    def op_create_multipart_upload(self, bucket, key, params, blob, size, sha, md5, overrides, omit_etag):
        st = self.state
        upload_id = st.new_upload_id()
        with st.lock:
            st.uploads[upload_id] = {"bucket": bucket, "key": key, "parts": {},
                                     "content_type": self.headers.get("Content-Type"), "created": time.time()}
        body, ctype = self.document("InitiateMultipartUploadResult",
                                    {"Bucket": bucket, "Key": key, "UploadId": upload_id})
        self.reply(200, body, ctype, overrides=overrides)
        return False

    def _upload(self, bucket, key, params) -> dict:
        u = self.state.uploads.get(params.get("uploadId", ""))
        if u is None or u["bucket"] != bucket or u["key"] != key:
            raise StoreError(404, "NoSuchUpload", f"upload {params.get('uploadId')!r} does not exist for this object")
        return u

    def op_upload_part(self, bucket, key, params, blob, size, sha, md5, overrides, omit_etag):
        st = self.state
        raw = params.get("partNumber", "")
        if not raw.isdigit() or not 1 <= int(raw) <= MAX_PART_NUMBER or "uploadId" not in params:
            raise StoreError(400, "InvalidArgument", f"partNumber must be 1..{MAX_PART_NUMBER} with an uploadId")
        n = int(raw)
        etag = f'"{md5}"'
        with st.lock:
            u = self._upload(bucket, key, params)
            old = u["parts"].get(n)
            u["parts"][n] = {"blob": blob, "size": size, "etag": etag, "md5": md5, "sha256": sha}
        if old:
            _remove(old["blob"])
        self.reply(200, headers={} if omit_etag else {"ETag": etag}, overrides=overrides)
        return True

    def op_complete_multipart_upload(self, bucket, key, params, blob, size, sha, md5, overrides, omit_etag):
        st = self.state
        if size > MAX_COMPLETE_BODY:
            raise StoreError(400, "InvalidArgument", "complete body too large")
        with open(blob, "rb") as f:
            text = f.read()
        try:
            doc = json.loads(text)
            listed = doc["Parts"]
            if not isinstance(listed, list) or not listed:
                raise ValueError("Parts must be a non-empty list")
            wanted = []
            for p in listed:
                if not isinstance(p.get("PartNumber"), int) or isinstance(p.get("PartNumber"), bool) \
                        or not isinstance(p.get("ETag"), str):
                    raise ValueError(f"each part needs an integer PartNumber and a text ETag: {p!r}")
                wanted.append((p["PartNumber"], p["ETag"]))
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            raise StoreError(400, "MalformedJSON", f"complete body is not {{\"Parts\":[{{\"ETag\",\"PartNumber\"}}]}}: {e}")
        numbers = [n for n, _ in wanted]
        if numbers != sorted(set(numbers)):
            raise StoreError(400, "InvalidPartOrder", f"parts must be listed in ascending order once each: {numbers}")
        with st.lock:
            u = self._upload(bucket, key, params)
            for n, etag in wanted:
                part = u["parts"].get(n)
                if part is None:
                    raise StoreError(400, "InvalidPart", f"part {n} was not uploaded")
                if part["etag"] != etag:
                    raise StoreError(400, "InvalidPart", f"part {n} has ETag {part['etag']}, not {etag}")
            del st.uploads[params["uploadId"]]
        discard = any(u["parts"][n]["blob"] == os.devnull for n, _ in wanted)
        out = os.devnull if discard else st.new_blob()
        whole = hashlib.sha256()
        md5s = b""
        total = 0
        with open(out, "wb") as dst:
            for n, _ in wanted:
                part = u["parts"][n]
                md5s += bytes.fromhex(part["md5"])
                total += part["size"]
                if discard:
                    continue
                with open(part["blob"], "rb") as src:
                    while True:
                        chunk = src.read(1024 * 1024)
                        if not chunk:
                            break
                        whole.update(chunk)
                        dst.write(chunk)
        for part in u["parts"].values():
            _remove(part["blob"])
        etag = f'"{hashlib.md5(md5s).hexdigest()}-{len(wanted)}"'
        # Without the bytes the whole object's hash is unknown; the parts' hashes stand for it.
        digest = ":".join(u["parts"][n]["sha256"] for n, _ in wanted) if discard else whole.hexdigest()
        st.put_object(bucket, key, out, total, etag, digest, u["content_type"])
        self.entry["unlisted_parts"] = sorted(set(u["parts"]) - set(numbers))
        body, ctype = self.document("CompleteMultipartUploadResult",
                                    {"Bucket": bucket, "Key": key, "ETag": etag,
                                     "Location": f"https://{bucket}.{st.endpoint}/{key}"})
        self.reply(200, body, ctype, overrides=overrides)
        return False

    def op_abort_multipart_upload(self, bucket, key, params, blob, size, sha, md5, overrides, omit_etag):
        st = self.state
        with st.lock:
            u = self._upload(bucket, key, params)
            del st.uploads[params["uploadId"]]
        for part in u["parts"].values():
            _remove(part["blob"])
        self.reply(204, overrides=overrides)
        return False

    def op_head_object(self, bucket, key, params, blob, size, sha, md5, overrides, omit_etag):
        st = self.state
        with st.lock:
            obj = st.objects.get((bucket, key))
            obj = dict(obj) if obj else None
        if obj is None:
            self.entry["error_code"] = "NoSuchKey"
            self.reply(404, overrides=overrides)
            return False
        headers = {
            "Content-Length": str(obj["size"]),
            "Content-Type": obj["content_type"] or "application/octet-stream",
            "Last-Modified": formatdate(obj["mtime"], usegmt=True),
        }
        if not omit_etag:
            headers["ETag"] = obj["etag"]
        self.entry["status"] = 200
        self.reply(200, headers=headers, overrides=overrides)
        return False


def preload_object(state: StoreState, bucket: str, key: str, data: bytes, content_type=None) -> dict:
    """Place an object without a signed request (for tests that need one already stored)."""
    blob = state.new_blob()
    with open(blob, "wb") as f:
        f.write(data)
    state.put_object(bucket, key, blob, len(data), f'"{hashlib.md5(data).hexdigest()}"',
                     hashlib.sha256(data).hexdigest(), content_type)
    return {"bucket": bucket, "key": key, "size": len(data)}


DOWNLOAD_OPTIONS = {
    # name: type; every option comes as text in the control request's query
    "length": str,          # "exact" (default), "none" (chunked) or "close" (no length, ends at close)
    "content_length": int,  # announce this length instead (the connection closes after the body)
    "status": int,          # answer this status with a short text instead; with redirect, its 3xx
    "redirect": str,        # answer with Location: this URL
    "delay_ms": int,        # before the head
    "drop": int,            # 1: close without a reply
    "drop_after": int,      # close after this many body bytes
    "stall_after": int,     # after this many body bytes, pause stall_ms once
    "stall_ms": int,
    "piece": int,           # bytes per write (default 64 KiB)
    "pause_ms": int,        # between writes
    "fill": int,            # serve this many generated bytes (byte i = i % 251) instead of the body
}


def fill_bytes(n: int) -> bytes:
    """n generated bytes: byte i is i % 251."""
    return (bytes(range(251)) * (n // 251 + 1))[:n]


def set_download(state: StoreState, path: str, body: bytes, query: dict) -> dict:
    """Serve `body` (or generated bytes) for GET `path` on any store host, without signing."""
    if not path.startswith("/"):
        raise ValueError("path must start with /")
    options = {}
    for k, v in query.items():
        if k == "path":
            continue
        if k not in DOWNLOAD_OPTIONS:
            raise KeyError(k)
        options[k] = DOWNLOAD_OPTIONS[k](v)
    data = fill_bytes(options["fill"]) if "fill" in options else body
    with state.lock:
        state.downloads[path] = {"data": data, "options": options}
    return {"path": path, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def clear_blob_dir(path: str):
    shutil.rmtree(path, ignore_errors=True)
