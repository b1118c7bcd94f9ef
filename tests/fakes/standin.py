#!/usr/bin/env python3
"""Stand-in services for tests: the platform backend, the TLS object store and a control API.

    python3 tests/fakes/standin.py --state-dir DIR [--endpoint HOST] [--region REGION]

Writes DIR/ports.json once every port listens, then serves until stdin reaches
end of file or SIGTERM/SIGINT arrives. Binds 127.0.0.1 only.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import shutil
import signal
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from backend import BackendHandler, BackendState, CredentialRegistry  # noqa: E402
from control import ControlHandler  # noqa: E402
from httpbase import QuietServer, serve_in_thread  # noqa: E402
from store import StoreHandler, StoreState  # noqa: E402

LOOPBACK = "127.0.0.1"


def make_tls(directory: str, endpoint: str) -> tuple[str, str, str]:
    """A fresh test CA and a server certificate for localhost, 127.0.0.1, the endpoint and *.endpoint.

    Returns (ca_file, cert_file, key_file)."""
    os.makedirs(directory, exist_ok=True)
    ca_key, ca_pem = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, pem = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid,issuer\n"
                f"subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:{endpoint},DNS:*.{endpoint}\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    steps = [
        ["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "7",
         "-subj", "/CN=Tavik stand-in test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-addext", "subjectKeyIdentifier=hash"],
        ["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", f"/CN={endpoint}"],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
         "-out", pem, "-days", "7", "-extfile", ext],
    ]
    for cmd in steps:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd[:3])} failed: {done.stderr.strip()}")
    return ca_pem, pem, key


class TlsServer(QuietServer):
    def __init__(self, addr, handler, context: ssl.SSLContext):
        self.context = context
        super().__init__(addr, handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # Handshake later, on the connection's thread, so a stalled client cannot block accept().
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


def write_atomically(path: str, text: str):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--endpoint", default="tos-cn-test.example.com",
                    help="object-store endpoint domain; buckets are its first label")
    ap.add_argument("--region", default="cn-test")
    ap.add_argument("--no-stdin-watch", action="store_true",
                    help="keep running when stdin closes (for manual runs)")
    ap.add_argument("--verbose", action="store_true", help="log every request to DIR/standin.log")
    args = ap.parse_args(argv)

    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    logging.basicConfig(filename=os.path.join(state_dir, "standin.log"),
                        level=logging.DEBUG if args.verbose else logging.WARNING,
                        format="%(asctime)s %(threadName)s %(message)s")
    endpoint = args.endpoint.lower()

    ca_file, cert, key = make_tls(os.path.join(state_dir, "tls"), endpoint)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])

    registry = CredentialRegistry()
    backend_state = BackendState(endpoint, args.region, registry)
    blob_dir = os.path.join(state_dir, "blobs")
    store_state = StoreState(endpoint, registry, blob_dir)

    backend_handler = type("Backend", (BackendHandler,), {"state": backend_state})
    store_handler = type("Store", (StoreHandler,), {"state": store_state})
    control_handler = type("Control", (ControlHandler,), {"backend": backend_state, "store": store_state})

    servers = [
        QuietServer((LOOPBACK, 0), backend_handler),
        QuietServer((LOOPBACK, 0), control_handler),
        TlsServer((LOOPBACK, 0), store_handler, ctx),
    ]
    for s, name in zip(servers, ("backend", "control", "store")):
        serve_in_thread(s, name)

    ports = {
        "backend": f"http://{LOOPBACK}:{servers[0].server_address[1]}",
        "control": f"http://{LOOPBACK}:{servers[1].server_address[1]}",
        "store_port": servers[2].server_address[1],
        "ca_file": ca_file,
        "endpoint": endpoint,
        "region": args.region,
        "pid": os.getpid(),
    }
    ports_file = os.path.join(state_dir, "ports.json")
    write_atomically(ports_file, json.dumps(ports, indent=2) + "\n")
    print(json.dumps(ports), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if not args.no_stdin_watch:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except (OSError, ValueError):
                pass
            stop.set()
        threading.Thread(target=watch_stdin, name="stdin-watch", daemon=True).start()

    while not stop.wait(0.5):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()
    try:
        os.remove(ports_file)
    except OSError:
        pass
    shutil.rmtree(blob_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
