"""HTTP plumbing shared by the stand-in servers: body reading, replies, quiet logs."""

from __future__ import annotations

import hashlib
import json
import logging
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log = logging.getLogger("standin")

# Replies above this are refused rather than buffered: the control and backend
# bodies are small JSON; the object store streams its bodies to files instead.
MAX_MEMORY_BODY = 8 * 1024 * 1024
STREAM_CHUNK = 1024 * 1024
# The receive buffer of a connection whose body is read slowly (the kernel doubles it).
SLOW_RCVBUF = 16 * 1024


class BodyError(Exception):
    pass


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Hundreds of clients connect at once in the load tests; a short backlog drops their SYNs and
    # the retransmits outlast a client's connect timeout.
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        log.debug("connection error from %s", client_address, exc_info=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Idle keep-alive connections are let go after this, so threads do not pile up.
    timeout = 120
    server_version = "tavik-standin/1"
    sys_version = ""

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        log.debug("%s %s", self.address_string(), fmt % args)

    # -- request bodies -------------------------------------------------------
    def _body_chunks(self, piece_size=STREAM_CHUNK):
        """Yield the request body in pieces of at most `piece_size` (Content-Length or chunked)."""
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    raise BodyError("connection closed inside chunked body")
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while True:  # trailers
                        t = self.rfile.readline(8192)
                        if t in (b"\r\n", b"\n", b""):
                            return
                left = size
                while left:
                    piece = self.rfile.read(min(left, piece_size))
                    if not piece:
                        raise BodyError("connection closed inside chunk")
                    left -= len(piece)
                    yield piece
                self.rfile.readline(8)
        length = self.headers.get("Content-Length")
        if length is None:
            return
        try:
            left = int(length)
        except ValueError:
            raise BodyError(f"bad Content-Length {length!r}")
        if left < 0:
            raise BodyError(f"bad Content-Length {length!r}")
        while left:
            piece = self.rfile.read(min(left, piece_size))
            if not piece:
                raise BodyError("connection closed inside body")
            left -= len(piece)
            yield piece

    def read_body(self) -> bytes:
        out = bytearray()
        for piece in self._body_chunks():
            out += piece
            if len(out) > MAX_MEMORY_BODY:
                raise BodyError("body too large")
        return bytes(out)

    def stream_body_to(self, path: str, bytes_per_second=None):
        """Write the body to a file; returns (size, sha256 hex, md5 hex). With a rate (a number, or
        a function giving the rate in force, None for full speed), the body is read no faster than
        that, in small steady pieces through a small receive buffer, as a slow link delivers it."""
        rate = bytes_per_second if callable(bytes_per_second) else (lambda: bytes_per_second)
        sha = hashlib.sha256()
        md5 = hashlib.md5()
        size = 0
        piece_size = STREAM_CHUNK
        first_rate = rate()
        if first_rate:
            # About twenty reads a second; the kernel then holds little more than a piece ahead.
            piece_size = max(1, min(STREAM_CHUNK, int(first_rate) // 20))
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_RCVBUF)
            except OSError:
                pass
        # Paced against a running deadline, so the time spent reading, hashing and writing counts
        # towards the rate instead of adding to it; None for a while drops the debt.
        due = None
        with open(path, "wb") as f:
            for piece in self._body_chunks(piece_size):
                sha.update(piece)
                md5.update(piece)
                size += len(piece)
                f.write(piece)
                now_rate = rate() if first_rate else None
                if not now_rate:
                    due = None
                    continue
                if due is None:
                    due = time.monotonic()
                due += len(piece) / float(now_rate)
                due = self._wait_until(due, now_rate, rate)
        return size, sha.hexdigest(), md5.hexdigest()

    @staticmethod
    def _wait_until(due, in_force, rate):
        """Sleeps until `due` in short steps, re-reading the rate after each: what is still owed is
        rescaled to a changed rate (a rate lowered for a moment is no hours-long sleep) and dropped
        when it goes to None. Returns the deadline to carry on from, None once the rate is off."""
        while True:
            left = due - time.monotonic()
            if left <= 0:
                return due
            time.sleep(min(left, 0.25))
            now_rate = rate()
            if not now_rate:
                return None
            if now_rate != in_force:
                now = time.monotonic()
                due = now + max(0.0, due - now) * float(in_force) / float(now_rate)
                in_force = now_rate

    # -- replies --------------------------------------------------------------
    def send_bytes(self, status: int, body: bytes, content_type: str | None = None,
                   headers: dict | list | None = None, head_only: bool = False,
                   content_length: int | None = None):
        self.send_response(status)
        items = headers.items() if isinstance(headers, dict) else (headers or [])
        names = set()
        for k, v in items:
            names.add(k.lower())
            if v is not None:
                self.send_header(k, str(v))
        if content_type and "content-type" not in names:
            self.send_header("Content-Type", content_type)
        if status != 204 and status >= 200:
            if "content-length" not in names:
                self.send_header("Content-Length", str(len(body) if content_length is None else content_length))
            elif not head_only:
                # The caller overrode the length: framing is no longer ours to trust. Said in the
                # head, so the client does not reuse the connection.
                self.close_connection = True
                self.send_header("Connection", "close")
        self.end_headers()
        if not head_only and status != 204 and body:
            self.wfile.write(body)
        self.wfile.flush()

    def send_json(self, status: int, value, headers=None):
        body = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
        self.send_bytes(status, body, "application/json; charset=utf-8", headers)

    def drop_connection(self):
        """Close the socket without any reply (the client sees the exchange fail)."""
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def sleep_ms(self, ms):
        if ms:
            time.sleep(max(0, float(ms)) / 1000.0)


def serve_in_thread(server: QuietServer, name: str) -> threading.Thread:
    t = threading.Thread(target=server.serve_forever, name=name, daemon=True)
    t.start()
    return t
