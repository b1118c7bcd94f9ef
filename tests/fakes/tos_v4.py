"""TOS4-HMAC-SHA256 verification as the object store sees it.

Everything here starts from what arrived on the wire (raw path, raw query,
received headers) and rebuilds the canonical form itself, so a client that
encodes, orders or hashes differently from the scheme fails here instead of
passing by agreeing with itself.

Run as a script with --write-golden to regenerate golden_signature.json.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import re
import sys
import urllib.parse
from dataclasses import dataclass

ALGORITHM = "TOS4-HMAC-SHA256"
SERVICE = "tos"
TERMINATOR = "request"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
REQUIRED_SIGNED = ("host", "x-tos-content-sha256", "x-tos-date", "x-tos-security-token")

_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
_DATE_RE = re.compile(r"^\d{8}T\d{6}Z$")
_HEX64_RE = re.compile(r"^[0-9a-f]{64}$")


def uri_encode(data: bytes, keep_slash: bool) -> str:
    out = []
    for b in data:
        if b in _UNRESERVED or (keep_slash and b == 0x2F):
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def canonical_path(raw_path: str) -> tuple[str, str]:
    """(object key, canonical URI) from the request-target path as sent.

    The key is the percent-decoded path without its first "/"; the canonical
    URI re-encodes that key, so a path sent with another encoding (lower-case
    escapes, a raw "~" escaped, "+" for blank) does not reproduce it.
    Raises ValueError for a key that is not UTF-8.
    """
    decoded = urllib.parse.unquote_to_bytes(raw_path)
    key_bytes = decoded[1:] if decoded.startswith(b"/") else decoded
    key = key_bytes.decode("utf-8")  # strict: a broken key is refused
    return key, "/" + uri_encode(key_bytes, keep_slash=True)


def canonical_query(raw_query: str) -> str:
    pairs = []
    for piece in raw_query.split("&"):
        if not piece:
            continue
        k, _, v = piece.partition("=")
        k_enc = uri_encode(urllib.parse.unquote_to_bytes(k), keep_slash=False)
        v_enc = uri_encode(urllib.parse.unquote_to_bytes(v), keep_slash=False)
        pairs.append((k_enc, v_enc))
    pairs.sort()
    return "&".join(f"{k}={v}" for k, v in pairs)


def signing_key(secret: str, date: str, region: str) -> bytes:
    # The secret is used as it is: no prefix is put in front of it.
    k = hmac.new(secret.encode(), date.encode(), hashlib.sha256).digest()
    k = hmac.new(k, region.encode(), hashlib.sha256).digest()
    k = hmac.new(k, SERVICE.encode(), hashlib.sha256).digest()
    return hmac.new(k, TERMINATOR.encode(), hashlib.sha256).digest()


def string_to_sign(request_time: str, scope: str, canonical_request: str) -> str:
    digest = hashlib.sha256(canonical_request.encode("utf-8")).hexdigest()
    return "\n".join([ALGORITHM, request_time, scope, digest])


def sign(secret: str, date: str, region: str, sts: str) -> str:
    return hmac.new(signing_key(secret, date, region), sts.encode("utf-8"), hashlib.sha256).hexdigest()


@dataclass
class AuthHeader:
    access_key_id: str
    date: str
    region: str
    service: str
    terminator: str
    signed_headers: list[str]
    signature: str


def parse_authorization(value: str) -> AuthHeader:
    """Parse 'TOS4-HMAC-SHA256 Credential=AK/date/region/tos/request, SignedHeaders=a;b, Signature=hex'."""
    algo, sep, rest = value.strip().partition(" ")
    if not sep or algo != ALGORITHM:
        raise ValueError(f"unsupported authorization algorithm {algo!r}")
    fields: dict[str, str] = {}
    for part in rest.split(","):
        name, eq, val = part.strip().partition("=")
        if not eq or name in fields:
            raise ValueError(f"malformed authorization component {part.strip()!r}")
        fields[name] = val
    for need in ("Credential", "SignedHeaders", "Signature"):
        if need not in fields:
            raise ValueError(f"authorization lacks {need}")
    cred = fields["Credential"].split("/")
    if len(cred) != 5:
        raise ValueError(f"credential must have 5 components: {fields['Credential']!r}")
    signed = fields["SignedHeaders"].split(";")
    if any(not h or h != h.lower() for h in signed):
        raise ValueError(f"signed header names must be non-empty lower case: {fields['SignedHeaders']!r}")
    return AuthHeader(cred[0], cred[1], cred[2], cred[3], cred[4], signed, fields["Signature"])


def header_value(headers, name: str) -> str | None:
    """All received values of a header, joined by ',' as the scheme canonicalises repeats."""
    values = headers.get_all(name) if hasattr(headers, "get_all") else None
    if values is None:
        v = headers.get(name)
        values = None if v is None else [v]
    if not values:
        return None
    return ",".join(" ".join(v.strip().split()) for v in values)


def canonical_request_from_wire(method: str, raw_path: str, raw_query: str, headers,
                                signed_headers: list[str], payload_hash: str) -> str:
    _, uri = canonical_path(raw_path)
    names = sorted(set(signed_headers))
    lines = []
    for name in names:
        v = header_value(headers, name)
        if v is None:
            raise KeyError(name)
        lines.append(f"{name}:{v}\n")
    return "\n".join([method, uri, canonical_query(raw_query), "".join(lines), ";".join(names), payload_hash])


def is_request_time(text: str) -> bool:
    return bool(_DATE_RE.match(text or ""))


def is_sha256_hex(text: str) -> bool:
    return bool(_HEX64_RE.match(text or ""))


# ---------------------------------------------------------------------------
# Golden vectors: fixed inputs and what a correct signer must produce for them.

GOLDEN_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden_signature.json")


def _golden_case(name, instant, creds, bucket, endpoint, region, method, key, query, body, content_type):
    host = f"{bucket}.{endpoint}"
    key_bytes = key.encode("utf-8")
    encoded_key = uri_encode(key_bytes, keep_slash=True)
    raw_path = "/" + encoded_key
    payload_hash = hashlib.sha256(body).hexdigest()
    request_time = instant
    date = instant[:8]
    scope = f"{date}/{region}/{SERVICE}/{TERMINATOR}"
    headers = [
        ["Host", host],
        ["x-tos-date", request_time],
        ["x-tos-content-sha256", payload_hash],
        ["x-tos-security-token", creds["session_token"]],
    ]
    # The wire view the verifier works from (Content-Type is sent, not signed).
    wire = {h[0].lower(): h[1] for h in headers}
    if content_type is not None:
        wire["content-type"] = content_type
    creq = canonical_request_from_wire(method, raw_path, query, wire, list(REQUIRED_SIGNED), payload_hash)
    sts = string_to_sign(request_time, scope, creq)
    skey = signing_key(creds["secret_access_key"], date, region)
    signature = sign(creds["secret_access_key"], date, region, sts)
    authorization = (f"{ALGORITHM} Credential={creds['access_key_id']}/{scope}, "
                     f"SignedHeaders={';'.join(REQUIRED_SIGNED)}, Signature={signature}")
    headers.append(["Authorization", authorization])
    if content_type is not None:
        headers.append(["Content-Type", content_type])
    url = f"https://{host}{raw_path}" + (f"?{query}" if query else "")
    return {
        "name": name,
        "request_time": request_time,
        "date": date,
        "access_key_id": creds["access_key_id"],
        "secret_access_key": creds["secret_access_key"],
        "session_token": creds["session_token"],
        "bucket": bucket,
        "endpoint": endpoint,
        "region": region,
        "host": host,
        "method": method,
        "key": key,
        "query": query,
        "body_utf8": body.decode("utf-8"),
        "body_len": len(body),
        "content_type": content_type,
        "encoded_key": encoded_key,
        "url": url,
        "payload_hash": payload_hash,
        "credential_scope": scope,
        "canonical_request": creq,
        "string_to_sign": sts,
        "signing_key_hex": skey.hex(),
        "signature": signature,
        "authorization": authorization,
        "headers": headers,
    }


def golden_document() -> dict:
    creds = {
        "access_key_id": "AKLTgoldenAccessKey0001",
        "secret_access_key": "Z29sZGVuLXNlY3JldC1rZXk/+==",
        "session_token": "STS.golden-session-token.v1",
    }
    common = dict(creds=creds, bucket="tavik-golden", endpoint="tos-cn-test.example.com", region="cn-test")
    cases = [
        # Last second of a UTC day: date and request time must come from the same instant.
        _golden_case("put_object_space_and_non_ascii_key", "20240501T235959Z", method="PUT",
                     key="a b/ü.mp4", query="", body="hello tavik\n".encode(),
                     content_type="video/mp4", **common),
        _golden_case("create_multipart_upload", "20240502T000000Z", method="POST",
                     key="proj/KSX_A1_20240501/part1/left.mp4", query="uploads=", body=b"",
                     content_type="video/mp4", **common),
        _golden_case("upload_part", "20240502T081530Z", method="PUT",
                     key="proj/KSX_A1_20240501/part1/x~y_z-1.2.csv",
                     query="partNumber=2&uploadId=0123456789abcdef0123456789abcdef",
                     body="part-two-bytes".encode(), content_type=None, **common),
        _golden_case("head_object_empty_body", "20240502T081531Z", method="HEAD",
                     key="a b/ü.mp4", query="", body=b"", content_type=None, **common),
    ]
    return {
        "about": ("TOS4-HMAC-SHA256 reference vectors. Every request header that is signed "
                  "is listed in 'headers' in send order; Content-Type is sent but not signed. "
                  "canonical_request and string_to_sign use \\n line feeds, no final line feed."),
        "vectors": cases,
    }


def golden_text() -> str:
    return json.dumps(golden_document(), ensure_ascii=False, indent=2) + "\n"


if __name__ == "__main__":
    if sys.argv[1:] == ["--write-golden"]:
        with open(GOLDEN_FILE, "w", encoding="utf-8") as f:
            f.write(golden_text())
        print(GOLDEN_FILE)
    else:
        sys.stdout.write(golden_text())
