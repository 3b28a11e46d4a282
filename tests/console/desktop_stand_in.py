#!/usr/bin/python3
"""Stand-in core for the desktop run: the health and update endpoints on plain HTTP, and the
installer on HTTPS. Writes "<http port> <https port>" to the ports file once both listen.
POST /test/request-apply plays the web UI asking for the installation."""
import hashlib
import http.server
import json
import ssl
import sys
import threading

ports_file, cert, key, lan_port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
installer = b"KOVA installer " * 20000
state = {"available": True, "latest": "1.0.16", "notes": "", "checking": False, "applyRequested": False,
         "asset": {}}
lock = threading.Lock()


class Core(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, status=200, kind="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b"{}"
        try:
            return json.loads(raw)
        except ValueError:
            return {}

    def status(self):
        with lock:
            return dict(state, ok=True)

    def do_GET(self):
        if self.path == "/api/health":
            self.reply({"ok": True, "lanHttpPort": lan_port})
        elif self.path == "/api/update":
            self.reply(self.status())
        elif self.path == "/setup.exe":
            self.reply(installer, kind="application/octet-stream")
        else:
            self.reply({"ok": False, "error": "not_found"}, 404)

    def do_POST(self):
        body = self.body()
        if self.path == "/api/update/check":
            self.reply(self.status())
        elif self.path == "/api/update/apply":
            with lock:
                state["applyRequested"] = bool(body.get("requested"))
            self.reply(self.status())
        elif self.path == "/test/request-apply":
            with lock:
                state["applyRequested"] = True
            self.reply(self.status())
        else:
            self.reply({"ok": False, "error": "not_found"}, 404)


core = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Core)
assets = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Core)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
assets.socket = context.wrap_socket(assets.socket, server_side=True)
state["asset"] = {"url": "https://127.0.0.1:%d/setup.exe" % assets.server_address[1],
                  "filename": "KOVA-Setup-1.0.16.exe", "size": len(installer),
                  "sha256": hashlib.sha256(installer).hexdigest()}
threading.Thread(target=assets.serve_forever, daemon=True).start()
with open(ports_file + ".tmp", "w") as out:
    out.write("%d %d\n" % (core.server_address[1], assets.server_address[1]))
import os
os.rename(ports_file + ".tmp", ports_file)
core.serve_forever()
