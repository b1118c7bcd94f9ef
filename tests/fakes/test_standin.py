"""Self-test of the stand-in services: run from the repository root with
    python3 -m unittest tests/fakes/test_standin.py
"""

from __future__ import annotations

import hashlib
import hmac
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tos_v4  # noqa: E402  (only for the golden file's regeneration check)

PROC = None
PORTS = None
STATE = None


def setUpModule():
    global PROC, PORTS, STATE
    STATE = tempfile.TemporaryDirectory(prefix="standin-test-")
    PROC = subprocess.Popen([sys.executable, os.path.join(HERE, "standin.py"), "--state-dir", STATE.name],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    ports_file = os.path.join(STATE.name, "ports.json")
    deadline = time.monotonic() + 10
    while not os.path.exists(ports_file):
        if PROC.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("stand-in did not start: " + PROC.stderr.read().decode(errors="replace"))
        time.sleep(0.02)
    with open(ports_file) as f:
        PORTS = json.load(f)


def tearDownModule():
    PROC.stdin.close()  # closing stdin is the stop signal
    try:
        PROC.wait(timeout=5)
    finally:
        if PROC.poll() is None:
            PROC.kill()
        PROC.stderr.close()
        STATE.cleanup()


# --- plain HTTP helpers ----------------------------------------------------------

def http_call(base, method, path, body=None, headers=None, conn=None):
    u = urllib.parse.urlsplit(base)
    own = conn is None
    conn = conn or http.client.HTTPConnection(u.hostname, u.port, timeout=5)
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        headers = {"Content-Type": "application/json", **(headers or {})}
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    if own:
        conn.close()
    return r.status, data, r


def control(method, path, body=None):
    status, data, _ = http_call(PORTS["control"], method, "/__control" + path, body)
    assert status == 200, (status, data)
    return json.loads(data)


def backend(method, path, body=None, headers=None):
    status, data, _ = http_call(PORTS["backend"], method, "/api/v1" + path, body, headers)
    return status, json.loads(data)


def login():
    form = urllib.parse.urlencode([("username", "operator"), ("password", "operator-pass")]).encode()
    _, env = backend("POST", "/auth/login", form, {"Content-Type": "application/x-www-form-urlencoded"})
    return env["data"]


def fetch_credentials(token, config_id=None):
    q = [("tenant_id", "tenant-a")] + ([("config_id", config_id)] if config_id else [])
    _, env = backend("GET", "/tos_config/collector/temporary_credentials?" + urllib.parse.urlencode(q),
                     headers={"Authorization": "Bearer " + token})
    assert env["code"] == 0, env
    return env["data"]


# --- a small signer written from the published scheme, independent of the store's verifier ---

UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-./_~")
SIGNED = "host;x-tos-content-sha256;x-tos-date;x-tos-security-token"


def encode_key(key):
    return "".join(chr(b) if b in UNRESERVED else "%%%02X" % b for b in key.encode())


def sign(method, key, query, body, bucket, endpoint, region, ak, sk, token, when=None, payload_hash=None,
         encoded_key=None):
    encoded_key = encoded_key or encode_key(key)
    host = f"{bucket}.{endpoint}"
    payload = payload_hash or hashlib.sha256(body).hexdigest()
    when = when or datetime.now(timezone.utc)
    request_time, date = when.strftime("%Y%m%dT%H%M%SZ"), when.strftime("%Y%m%d")
    canon_headers = (f"host:{host}\nx-tos-content-sha256:{payload}\n"
                     f"x-tos-date:{request_time}\nx-tos-security-token:{token}\n")
    creq = "\n".join([method, "/" + encoded_key, query, canon_headers, SIGNED, payload])
    scope = f"{date}/{region}/tos/request"
    sts = "\n".join(["TOS4-HMAC-SHA256", request_time, scope, hashlib.sha256(creq.encode()).hexdigest()])
    k = sk.encode()
    for part in (date, region, "tos", "request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
    headers = [("Host", host), ("x-tos-date", request_time), ("x-tos-content-sha256", payload),
               ("x-tos-security-token", token),
               ("Authorization", f"TOS4-HMAC-SHA256 Credential={ak}/{scope}, SignedHeaders={SIGNED}, "
                                 f"Signature={signature}")]
    target = "/" + encoded_key + (f"?{query}" if query else "")
    return target, headers, {"canonical_request": creq, "string_to_sign": sts, "signature": signature,
                             "payload_hash": payload, "signing_key_hex": k.hex()}


class StoreConnection(http.client.HTTPSConnection):
    """Talks to bucket.endpoint:443 but connects to the stand-in's port (like a CONNECT_TO mapping)."""

    def __init__(self, host):
        ctx = ssl.create_default_context(cafile=PORTS["ca_file"])
        super().__init__(host, 443, context=ctx, timeout=5)
        self._ctx = ctx

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", PORTS["store_port"]), timeout=5)
        self.sock = self._ctx.wrap_socket(sock, server_hostname=self.host)


class Store:
    def __init__(self, cfg):
        self.cfg = cfg
        self.bucket = cfg["tos_src_bucket"]
        endpoint = cfg["tos_endpoint_public"]
        for scheme in ("https://", "http://"):
            while endpoint.startswith(scheme):
                endpoint = endpoint[len(scheme):]
        self.endpoint = endpoint.rstrip("/")
        self.conn = StoreConnection(f"{self.bucket}.{self.endpoint}")

    def request(self, method, key, query="", body=b"", secret=None, claimed_hash=None, extra=(), encoded_key=None):
        c = self.cfg["credentials"]
        # claimed_hash: sign a payload hash that does not belong to the body sent
        target, headers, _ = sign(method, key, query, body, self.bucket, self.endpoint, self.cfg["tos_region"],
                                  c["access_key_id"], secret or c["secret_access_key"], c["session_token"],
                                  payload_hash=claimed_hash, encoded_key=encoded_key)
        self.conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for k, v in list(headers) + list(extra):
            self.conn.putheader(k, v)
        if method not in ("HEAD", "DELETE") or body:
            self.conn.putheader("Content-Length", str(len(body)))
        self.conn.endheaders(body or None)
        r = self.conn.getresponse()
        return r.status, r.read(), r

    def close(self):
        self.conn.close()


class StandinCase(unittest.TestCase):
    def setUp(self):
        control("POST", "/reset")


class BackendTest(StandinCase):
    def test_login_reply_shape_refresh_and_tenants(self):
        data = login()
        self.assertEqual(list(data)[:3], ["accessToken", "refreshToken", "expires"])
        self.assertEqual(data["username"], "operator")
        for key in ("nickname", "avatar", "roles", "permissions", "tenant_id", "tenant_name", "tenant_code"):
            self.assertIn(key, data)
        self.assertEqual([t["id"] for t in data["tenants"]], ["tenant-a", "tenant-b"])
        expires = datetime.fromisoformat(data["expires"])
        self.assertIsNotNone(expires.tzinfo)
        self.assertGreater(expires.timestamp(), time.time() + 3600)

        form = b"username=operator&password=wrong"
        _, env = backend("POST", "/auth/login", form, {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(env["code"], 401)

        _, env = backend("POST", "/auth/refresh", {"refresh_token": data["refreshToken"]})
        self.assertEqual(env["code"], 0)
        self.assertNotEqual(env["data"]["accessToken"], data["accessToken"])
        _, again = backend("POST", "/auth/refresh", {"refresh_token": data["refreshToken"]})
        self.assertEqual(again["code"], 401, "a refresh token works once; the reply carries the next one")

        status, env = backend("GET", "/tenant/?page=1&page_size=200",
                              headers={"Authorization": "Bearer " + data["accessToken"]})
        self.assertEqual((status, env["code"]), (200, 0))
        self.assertEqual(env["data"]["items"][1], {"id": "tenant-b", "name": "Second Lab", "code": None})

    def test_bearer_check_and_its_switch(self):
        for headers in ({}, {"Authorization": "Bearer nope"}, {"Authorization": "nope"}):
            status, env = backend("GET", "/tenant/", headers=headers)
            self.assertEqual((status, env["code"], env["msg"]), (401, 401, "unauthorized"))
        control("POST", "/config", {"check_auth": False})
        status, env = backend("GET", "/tenant/")
        self.assertEqual(env["code"], 0)

    def test_scripted_override_then_normal_reply_and_request_log(self):
        control("POST", "/script", {"method": "get", "path": "/api/v1/tenant/", "status": 502,
                                    "body": "<html>bad gateway</html>", "content_type": "text/html"})
        control("POST", "/script", {"method": "PUT", "path": "/api/v1/data/upload_result",
                                    "body": {"code": 500, "msg": "boom"}, "times": 2})
        token = login()["accessToken"]
        auth = {"Authorization": "Bearer " + token}
        status, data, _ = http_call(PORTS["backend"], "GET", "/api/v1/tenant/?page=1&page_size=200", headers=auth)
        self.assertEqual((status, data), (502, b"<html>bad gateway</html>"))
        status, env = backend("GET", "/tenant/", headers=auth)
        self.assertEqual((status, env["code"]), (200, 0), "the script applied once only")
        for expected in (500, 500, 0):
            _, env = backend("PUT", "/data/upload_result", {"session_path": "s"}, auth)
            self.assertEqual(env["code"], expected)

        log = control("GET", "/requests?path=/api/v1/tenant/")
        self.assertEqual(len(log), 2)
        self.assertEqual(log[0]["query_pairs"], [["page", "1"], ["page_size", "200"]])
        self.assertTrue(log[0]["scripted"])
        self.assertIn(["Authorization", "Bearer " + token], log[0]["headers"])
        puts = control("GET", "/requests?method=PUT")
        self.assertEqual(json.loads(puts[0]["body"]), {"session_path": "s"})
        self.assertEqual(control("GET", "/counters")["requests"]["PUT /api/v1/data/upload_result"], 3)

    def test_scripted_echo_of_the_request(self):
        control("POST", "/script", {"method": "PUT", "path": "/api/v1/data/upload_result", "status": 502,
                                    "body": "<html>bad gateway</html>", "content_type": "text/html",
                                    "echo_request": True})
        status, data, _ = http_call(PORTS["backend"], "PUT", "/api/v1/data/upload_result", b'{"a":1}',
                                    {"Authorization": "Bearer tok-1"})
        self.assertEqual(status, 502)
        text = data.decode()
        self.assertTrue(text.startswith("<html>bad gateway</html>\nPUT /api/v1/data/upload_result\n"), text)
        self.assertIn("Authorization: Bearer tok-1\n", text)
        self.assertTrue(text.endswith('\n{"a":1}'), text)

    def test_scripted_drop_and_delay(self):
        control("POST", "/script", [{"method": "POST", "path": "/api/v1/auth/login", "drop": True},
                                    {"method": "POST", "path": "/api/v1/auth/login", "delay_ms": 300}])
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            login()
        start = time.monotonic()
        self.assertIn("accessToken", login())
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        u = urllib.parse.urlsplit(PORTS["backend"])
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=5)
        for _ in range(3):
            status, _, r = http_call(PORTS["backend"], "GET", "/api/v1/nowhere", conn=conn)
            self.assertEqual(status, 404)
        conn.close()

    def test_storage_config_list_and_selection(self):
        token = login()["accessToken"]
        _, env = backend("GET", "/tos_config/filter?tenant_id=tenant-a&limit=20",
                         headers={"Authorization": "Bearer " + token})
        self.assertEqual([i["id"] for i in env["data"]], ["cfg-default", "cfg-archive"])
        self.assertEqual(fetch_credentials(token, "cfg-archive")["tos_src_bucket"], "tavik-archive-bucket")
        _, env = backend("GET", "/tos_config/collector/temporary_credentials?tenant_id=tenant-a&config_id=zzz",
                         headers={"Authorization": "Bearer " + token})
        self.assertNotIn(env["code"], (0, 401, 403))
        self.assertEqual(control("GET", "/credentials")["fetches"], 1)


class StoreTest(StandinCase):
    def setUp(self):
        super().setUp()
        self.token = login()["accessToken"]
        self.cfg = fetch_credentials(self.token)
        self.store = Store(self.cfg)

    def tearDown(self):
        self.store.close()

    def test_signed_put_passes_and_head_reports_length(self):
        key = "raw/a b/ü.mp4"
        status, _, r = self.store.request("PUT", key, body=b"0123456789", extra=[("Content-Type", "video/mp4")])
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("ETag"), '"%s"' % hashlib.md5(b"0123456789").hexdigest())
        self.assertIsNotNone(r.getheader("x-tos-request-id"))
        status, _, r = self.store.request("HEAD", key)  # same connection: keep-alive
        self.assertEqual((status, r.getheader("Content-Length")), (200, "10"))
        status, _, _ = self.store.request("HEAD", "raw/absent.mp4")
        self.assertEqual(status, 404)
        objs = control("GET", "/store/objects")
        self.assertEqual([(o["bucket"], o["key"], o["size"]) for o in objs], [("tavik-test-bucket", key, 10)])

    def test_refusals(self):
        cases = [
            ("wrong secret", dict(secret="not-the-secret"), 403, "SignatureDoesNotMatch"),
            ("payload hash of other bytes", dict(claimed_hash=hashlib.sha256(b"other").hexdigest()),
             400, "ContentSHA256Mismatch"),
            ("unsigned payload placeholder", dict(claimed_hash="UNSIGNED-PAYLOAD"), 400, "InvalidArgument"),
            # Signed consistently, but over an encoding the scheme does not produce.
            ("lower-case escapes in the key", dict(encoded_key="raw/%c3%bc.bin"), 403, "SignatureDoesNotMatch"),
            ("query not in canonical order", dict(query="uploads=&a=1"), 403, "SignatureDoesNotMatch"),
        ]
        for name, kwargs, status, code in cases:
            with self.subTest(name):
                s, body, _ = self.store.request("PUT", "raw/x.bin", body=b"payload", **kwargs)
                self.assertEqual((s, json.loads(body)["Code"]), (status, code))
        s, body, _ = self.store.request("PUT", "raw/x.bin", body=b"payload",
                                        extra=[("x-tos-security-token", "forged")])
        self.assertEqual(s, 403)
        self.assertEqual(control("GET", "/store/objects"), [])

    def test_expired_credentials_are_refused(self):
        control("POST", "/config", {"credentials_ttl_seconds": -5})
        store = Store(fetch_credentials(self.token))
        try:
            s, body, _ = store.request("PUT", "raw/late.bin", body=b"x")
            self.assertEqual((s, json.loads(body)["Code"]), (403, "ExpiredToken"))
        finally:
            store.close()
        s, _, _ = self.store.request("PUT", "raw/x.bin", body=b"x")
        self.assertEqual(s, 200)
        control("POST", "/credentials/expire")
        s, _, _ = self.store.request("PUT", "raw/x.bin", body=b"x")
        self.assertEqual(s, 403)

    def test_multipart_create_parts_complete(self):
        key = "raw/KSX_A1/part1/left.mp4"
        s, body, _ = self.store.request("POST", key, "uploads=", extra=[("Content-Type", "video/mp4")])
        self.assertEqual(s, 200)
        upload_id = json.loads(body)["UploadId"]
        parts = [b"a" * 1000, b"b" * 500]
        etags = []
        for n, data in enumerate(parts, 1):
            s, _, r = self.store.request("PUT", key, f"partNumber={n}&uploadId={upload_id}", data)
            self.assertEqual(s, 200)
            etags.append(r.getheader("ETag"))
        bad = json.dumps({"Parts": [{"ETag": '"nope"', "PartNumber": 1}]}, separators=(",", ":")).encode()
        s, body, _ = self.store.request("POST", key, f"uploadId={upload_id}", bad)
        self.assertEqual((s, json.loads(body)["Code"]), (400, "InvalidPart"))
        done = json.dumps({"Parts": [{"ETag": e, "PartNumber": n} for n, e in enumerate(etags, 1)]},
                          separators=(",", ":")).encode()
        s, _, _ = self.store.request("POST", key, f"uploadId={upload_id}", done,
                                     extra=[("Content-Type", "application/json")])
        self.assertEqual(s, 200)
        s, _, r = self.store.request("HEAD", key)
        self.assertEqual((s, r.getheader("Content-Length")), (200, "1500"))
        obj = control("GET", "/store/objects")[0]
        self.assertEqual(obj["sha256"], hashlib.sha256(b"".join(parts)).hexdigest())
        self.assertEqual(control("GET", "/store/uploads"), [])

    def test_xml_create_abort_and_faults(self):
        control("POST", "/store/config", {"reply_format": "xml"})
        key = "raw/s/part2/imu.csv"
        s, body, _ = self.store.request("POST", key, "uploads=")
        self.assertEqual(s, 200)
        text = body.decode()
        upload_id = text.split("<UploadId>")[1].split("</UploadId>")[0]

        control("POST", "/store/fault", [
            {"op": "upload_part", "part_number": 1, "omit_etag": True},
            {"op": "upload_part", "status": 503, "body_len": 500, "times": 1},
        ])
        s, _, r = self.store.request("PUT", key, f"partNumber=1&uploadId={upload_id}", b"p1")
        self.assertEqual((s, r.getheader("ETag")), (200, None))
        s, body, _ = self.store.request("PUT", key, f"partNumber=2&uploadId={upload_id}", b"p2")
        self.assertEqual((s, len(body)), (503, 500))
        s, _, r = self.store.request("PUT", key, f"partNumber=2&uploadId={upload_id}", b"p2")
        self.assertEqual(s, 200)
        self.assertEqual(control("GET", "/store/uploads")[0]["parts"], [1, 2])

        s, _, _ = self.store.request("DELETE", key, f"uploadId={upload_id}")
        self.assertEqual(s, 204)
        self.assertEqual(control("GET", "/store/uploads"), [])
        counters = control("GET", "/store/counters")
        self.assertEqual((counters["upload_part"], counters["abort_multipart_upload"]), (3, 1))
        times = [e["time"] for e in control("GET", "/store/requests?op=upload_part")]
        self.assertEqual(times, sorted(times))

    def test_hold_gate_in_flight_gauge_and_release(self):
        import threading
        control("POST", "/store/hold", {"op": "put_object"})
        results = []

        def put(n):
            st = Store(self.cfg)
            try:
                results.append(st.request("PUT", f"raw/held{n}.csv", body=b"x")[0])
            finally:
                st.close()

        threads = [threading.Thread(target=put, args=(n,)) for n in range(3)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 10
        while control("GET", "/store/held").get("put_object", 0) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(control("GET", "/store/held"), {"put_object": 3})
        self.assertEqual(results, [])
        control("POST", "/store/release", {"op": "put_object"})
        for t in threads:
            t.join(10)
        self.assertEqual(results, [200, 200, 200])
        self.assertEqual(control("GET", "/store/inflight")["put_object"], {"now": 0, "max": 3})

    def test_tricky_upload_ids_cut_bodies_and_discarded_bytes(self):
        control("POST", "/store/config", {"upload_id_style": "tricky", "discard_bytes": True})
        key = "raw/big/part1/left.mp4"
        s, body, _ = self.store.request("POST", key, "uploads=")
        upload_id = json.loads(body)["UploadId"]
        self.assertTrue(any(c in upload_id for c in "+/="), upload_id)
        enc = urllib.parse.quote(upload_id, safe="")
        s, _, r = self.store.request("PUT", key, f"partNumber=1&uploadId={enc}", b"abc")
        self.assertEqual(s, 200)
        done = json.dumps({"Parts": [{"ETag": r.getheader("ETag"), "PartNumber": 1}]}, separators=(",", ":")).encode()
        control("POST", "/store/fault", {"op": "complete_multipart_upload", "cut_body": True})
        with self.assertRaises(http.client.IncompleteRead):
            self.store.request("POST", key, f"uploadId={enc}", done)
        self.store.close()
        e = control("GET", "/store/requests?op=complete_multipart_upload")[0]
        self.assertEqual((e["status"], e["error_code"]), (200, None))
        obj = control("GET", "/store/objects")[0]
        self.assertEqual((obj["size"], obj["sha256"]), (3, hashlib.sha256(b"abc").hexdigest()))
        self.assertEqual(os.listdir(os.path.join(STATE.name, "blobs")), [])

    def test_dropped_and_delayed_replies(self):
        control("POST", "/store/fault", [{"op": "head_object", "drop": True},
                                         {"op": "head_object", "delay_ms": 200}])
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.store.request("HEAD", "raw/any.bin")
        start = time.monotonic()
        s, _, _ = self.store.request("HEAD", "raw/any.bin")
        self.assertEqual(s, 404)
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        self.assertEqual([e["status"] for e in control("GET", "/store/requests")], ["dropped", 404])

    def test_trickled_reply_arrives_whole_but_slowly(self):
        control("POST", "/store/fault", {"op": "put_object", "status": 200, "body": "abcd", "trickle_ms": 100})
        start = time.monotonic()
        s, body, _ = self.store.request("PUT", "raw/t.bin", body=b"x")
        self.assertEqual((s, body), (200, b"abcd"))
        self.assertGreaterEqual(time.monotonic() - start, 0.29)  # a pause after each of the first three bytes
        self.assertEqual(control("GET", "/store/objects"), [])

    def test_preloaded_object_and_wrong_bucket(self):
        control("PUT", "/store/object?bucket=tavik-test-bucket&key=raw/pre.bin", b"12345")
        s, _, r = self.store.request("HEAD", "raw/pre.bin")
        self.assertEqual((s, r.getheader("Content-Length")), (200, "5"))
        other = Store(dict(self.cfg, tos_src_bucket="tavik-archive-bucket"))
        try:
            s, _, _ = other.request("HEAD", "raw/pre.bin")
            self.assertEqual(s, 403, "credentials are issued for one bucket")
        finally:
            other.close()


class TaskEndpointsTest(StandinCase):
    def setUp(self):
        super().setUp()
        self.auth = {"Authorization": "Bearer " + login()["accessToken"]}

    def create(self, out_task_id, tenant="tenant-a", body_tenant=None):
        body = {"assignee_email": "operator", "collection_devices": ["KXM4B00"], "en_name": "Pick Cup",
                "name": "拿杯子", "out_task_id": out_task_id, "project_id": "proj-1", "scene_type": "kitchen",
                "task_source": "PERSONAL", "tenant_id": body_tenant or tenant}
        return backend("POST", "/task/?tenant_id=" + tenant, body, self.auth)[1]

    def test_need_the_bearer_token(self):
        for method, path in (("GET", "/scene/filter"), ("DELETE", "/task/x"), ("PUT", "/task/close/x"),
                             ("PUT", "/subtask/accept/sub-1?tenant_id=tenant-a")):
            status, env = backend(method, path)
            self.assertEqual((status, env["code"]), (401, 401), path)

    def test_create_list_close_delete(self):
        env = self.create("OUT-1")
        self.assertEqual(env["code"], 0, env)
        task = env["data"]
        self.assertEqual((task["name"], task["scene_name"], task["status"]), ("拿杯子", "厨房", "ACTIVE"))
        self.assertEqual(self.create("OUT-1")["code"], 409, "a repeated out_task_id")
        self.assertEqual(self.create("OUT-2", body_tenant="tenant-b")["code"], 400, "query and body tenants differ")
        self.assertEqual(self.create("OUT-3", tenant="tenant-z")["code"], 400, "not one of the user's tenants")

        _, env = backend("GET", "/personal-task/my-tasks?tenant_id=tenant-a&current=1&size=20&kw=Pick"
                         "&device_types=Tavik+Kestrix", headers=self.auth)
        self.assertEqual([t["id"] for t in env["data"]["items"]], [task["id"]])
        _, env = backend("GET", "/personal-task/my-tasks?tenant_id=tenant-b&current=1&size=20&kw=",
                         headers=self.auth)
        self.assertEqual(env["data"]["items"], [])

        _, env = backend("PUT", "/task/close/" + task["id"], headers=self.auth)
        self.assertEqual((env["code"], env["data"]["status"]), (0, "CLOSED"))
        _, env = backend("DELETE", "/task/" + task["id"], headers=self.auth)
        self.assertEqual((env["code"], env["data"]), (0, True))
        for method, path, code in (("PUT", "/task/close/" + task["id"], 404), ("DELETE", "/task/a%2Fb", 404),
                                   ("DELETE", "/task/", 405)):
            _, env = backend(method, path, headers=self.auth)
            self.assertEqual(env["code"], code, path)

    def test_options_scenes_schedules_translate(self):
        _, env = backend("GET", "/personal-task/create-options?tenant_id=tenant-a&device_types=Tavik+Kestrix",
                         headers=self.auth)
        self.assertEqual([p["id"] for p in env["data"]["projects"]], ["proj-1", "proj-2"])
        _, env = backend("GET", "/scene/filter", headers=self.auth)
        self.assertEqual(env["data"][0], {"label": "厨房", "value": "kitchen", "name": "Kitchen"})

        control("POST", "/config", {"task_today": "2024-06-01"})
        _, env = backend("GET", "/subtask/today_tasks_by_user?tenant_id=tenant-a", headers=self.auth)
        self.assertEqual([s["sub_task_id"] for s in env["data"]], ["sub-1"])
        self.assertEqual(env["data"][0]["start_date"], "2024-06-01")
        _, env = backend("GET", "/subtask/history_tasks_by_user?tenant_id=tenant-a&start_date=2024-01-01"
                         "&end_date=2024-05-31", headers=self.auth)
        self.assertEqual([s["sub_task_id"] for s in env["data"]], ["sub-2"])
        _, env = backend("PUT", "/subtask/accept/sub-1?tenant_id=tenant-a&workstation=WS-9", headers=self.auth)
        self.assertEqual(env["code"], 0)
        _, env = backend("GET", "/subtask/today_tasks_by_user?tenant_id=tenant-a", headers=self.auth)
        self.assertEqual((env["data"][0]["subtask_status"], env["data"][0]["workstation"]), ("ACCEPTED", "WS-9"))
        _, env = backend("PUT", "/subtask/accept/sub-3?tenant_id=tenant-a", headers=self.auth)
        self.assertEqual(env["code"], 404, "a schedule of another tenant")

        _, env = backend("POST", "/task/translate", {"query": "拿杯子"}, self.auth)
        self.assertEqual(env["data"], "Pick Cup")


class DataRegistrationTest(StandinCase):
    def setUp(self):
        super().setUp()
        self.auth = {"Authorization": "Bearer " + login()["accessToken"]}

    def register(self, query_tenant="tenant-a", body_tenant="tenant-a", task_id="task-e1"):
        body = {"session_path": "raw/a/KSX_1", "tenant_id": body_tenant, "task_id": task_id, "tos_bucket": "b"}
        return backend("POST", "/data/?tenant_id=" + query_tenant, body, self.auth)[1]

    def test_tenant_and_task_checked_then_recorded_in_either_form(self):
        for args, code in (({"body_tenant": "tenant-b"}, 400), ({"query_tenant": "tenant-z", "body_tenant": "tenant-z"}, 403),
                           ({"task_id": "task-e3"}, 404), ({"task_id": "nope"}, 404)):
            self.assertEqual(self.register(**args)["code"], code, args)
        env = self.register()
        self.assertEqual(env["data"], {"id": "data-1", "session_path": "raw/a/KSX_1", "tos_bucket": "b",
                                       "upload_tos": False})
        control("POST", "/config", {"data_reply_form": "array"})
        self.assertEqual(self.register()["data"], ["data-2", "raw/a/KSX_1", "b", False])
        regs = control("GET", "/registrations")
        self.assertEqual([(r["id"], r["tenant_id"]) for r in regs], [("data-1", "tenant-a"), ("data-2", "tenant-a")])

    def test_cut_body_still_registers(self):
        control("POST", "/script", {"method": "POST", "path": "/api/v1/data/", "cut_body": True})
        with self.assertRaises((http.client.IncompleteRead, ConnectionError)):
            self.register()
        self.assertEqual(len(control("GET", "/registrations")), 1)


class GoldenSignatureTest(unittest.TestCase):
    def test_file_is_current_and_matches_the_independent_signer(self):
        with open(tos_v4.GOLDEN_FILE, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text, tos_v4.golden_text(), "regenerate with: python3 tests/fakes/tos_v4.py --write-golden")
        doc = json.loads(text)
        self.assertGreaterEqual(len(doc["vectors"]), 1)
        for v in doc["vectors"]:
            with self.subTest(v["name"]):
                when = datetime.strptime(v["request_time"], "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)
                target, headers, got = sign(v["method"], v["key"], v["query"], v["body_utf8"].encode(),
                                            v["bucket"], v["endpoint"], v["region"], v["access_key_id"],
                                            v["secret_access_key"], v["session_token"], when)
                for field in ("canonical_request", "string_to_sign", "signature", "payload_hash",
                              "signing_key_hex"):
                    self.assertEqual(got[field], v[field], field)
                self.assertEqual(v["url"], f"https://{v['host']}{target}")
                self.assertEqual([list(h) for h in headers], v["headers"][:5])
        first = doc["vectors"][0]
        self.assertEqual(first["encoded_key"], "a%20b/%C3%BC.mp4")


if __name__ == "__main__":
    unittest.main()
