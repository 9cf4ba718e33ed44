#!/usr/bin/env python3
"""A release service for the update tests, on 127.0.0.1 only.

    update_server.py DIR [--lifetime SECONDS]

Makes a certificate authority and a server certificate for 127.0.0.1 with openssl in DIR, then
listens on four ports of its own choosing and writes them to DIR/ports.json:

  api, download  HTTPS with that certificate; both answer the routes in DIR/routes.json
  plain          plain HTTP, same routes (for redirects that must never be followed)
  proxy          an HTTP proxy that only tunnels CONNECT to 127.0.0.1

DIR/routes.json maps a request path to an answer, read again on every request:
  {"status": 200, "headers": {...}, "body": "text" | "body_file": "name in DIR" |
   "body_size": bytes, "wait_for": "name in DIR", "trickle": true}
"wait_for" holds the answer back until that file exists; "trickle" sends the headers and then
one byte every 100 ms. Unknown paths get 404. Every request is appended to DIR/requests.log as
one JSON object per line. The server ends by itself after the lifetime (default 120 s).
"""

import argparse
import http.server
import json
import os
import select
import socket
import ssl
import subprocess
import sys
import threading
import time

DIR = ""
LOG_LOCK = threading.Lock()


def log(entry):
    with LOG_LOCK:
        with open(os.path.join(DIR, "requests.log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def make_certificates():
    def run(*args):
        subprocess.run(["openssl", *args], cwd=DIR, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=tarnwick test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(DIR, "server.ext"), "w", encoding="utf-8") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def routes():
    try:
        with open(os.path.join(DIR, "routes.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Routes(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30
    role = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        log({"role": self.role, "method": "GET", "path": self.path,
             "headers": {k.lower(): v for k, v in self.headers.items()}})
        route = routes().get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body": "not found"}
        gate = route.get("wait_for")
        if gate:
            for _ in range(300):
                if os.path.exists(os.path.join(DIR, gate)):
                    break
                time.sleep(0.1)
        if route.get("trickle"):
            self.send_response(route.get("status", 200))
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            for _ in range(600):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.1)
            return
        if "body_file" in route:
            size = os.path.getsize(os.path.join(DIR, route["body_file"]))
        elif "body_size" in route:
            size = route["body_size"]
        else:
            body = route.get("body", "").encode("utf-8")
            size = len(body)
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if "body_file" in route:
            with open(os.path.join(DIR, route["body_file"]), "rb") as f:
                while chunk := f.read(1 << 20):
                    self.wfile.write(chunk)
        elif "body_size" in route:
            chunk = b"0123456789abcdef" * 65536
            left = size
            while left > 0:
                part = chunk[:min(left, len(chunk))]
                self.wfile.write(part)
                left -= len(part)
        else:
            self.wfile.write(body)


class TlsRoutes(Routes):
    context = None

    def setup(self):
        try:
            self.request = self.context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log({"role": self.role, "tls_error": str(e)})
            raise
        super().setup()


class Tunnel(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        log({"role": "proxy", "method": "CONNECT", "path": self.path,
             "headers": {k.lower(): v for k, v in self.headers.items()}})
        host, _, port = self.path.rpartition(":")
        if host != "127.0.0.1":
            self.send_error(403)
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        ends = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 30)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up mid-answer is part of several tests, not a fault.
        pass


def main():
    global DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    DIR = os.path.abspath(args.dir)

    killer = threading.Timer(args.lifetime, lambda: os._exit(0))
    killer.daemon = True
    killer.start()

    make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(DIR, "server.pem"), os.path.join(DIR, "server.key"))

    def handler(base, role, **extra):
        return type(role, (base,), {"role": role, **extra})

    servers = {
        "api": Server(("127.0.0.1", 0), handler(TlsRoutes, "api", context=context)),
        "download": Server(("127.0.0.1", 0), handler(TlsRoutes, "download", context=context)),
        "plain": Server(("127.0.0.1", 0), handler(Routes, "plain")),
        "proxy": Server(("127.0.0.1", 0), Tunnel),
    }
    for s in servers.values():
        threading.Thread(target=s.serve_forever, daemon=True).start()

    ports = {role: s.server_address[1] for role, s in servers.items()}
    tmp = os.path.join(DIR, "ports.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(ports, f)
    os.rename(tmp, os.path.join(DIR, "ports.json"))

    killer.join()


if __name__ == "__main__":
    sys.exit(main())
