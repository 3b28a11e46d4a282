#!/usr/bin/env python3
"""Listings of one folder of 300,000 empty files, from kova-service on loopback:
  - the file API's full list (GET /api/files/list) and a page of 100 at offset 150,000
  - WebDAV PROPFIND Depth 1, its document counted as it arrives (status, elements, MB)
Each is timed (median of the rounds); the service's resident memory is read after each kind,
after a rest of five seconds at the end, and its peak over the run.

Usage: bench/webdav/large_folder.py [--short] [--files N] [--rounds N] [--service PATH]
  --short: 3,000 files and one round (for CI).
Needs: python3, a built kova-service (KOVA_BUILD_DIR selects the build, default build/).
"""
import argparse
import base64
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, log):
    for _ in range(600):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit(f"kova-service did not listen on {port}; log: {log}")


def memory_mib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return -1


def call(port, method, path, headers=None, body=None, count=None):
    """Status, seconds, bytes and (with `count`) how often `count` occurs, the body never held whole."""
    start = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    connection.request(method, path, body=body, headers=headers or {})
    response = connection.getresponse()
    size, found, tail = 0, 0, b""
    while True:
        piece = response.read(1 << 20)
        if not piece:
            break
        size += len(piece)
        if count:
            window = tail + piece
            found += window.count(count)
            tail = window[-(len(count) - 1):]
    connection.close()
    return response.status, time.monotonic() - start, size, found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--files", type=int)
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--service")
    args = parser.parse_args()
    short = args.short or os.environ.get("KOVA_BENCH_SHORT") == "1"
    files = args.files or (3000 if short else 300000)
    rounds = args.rounds or (1 if short else 3)
    build = os.environ.get("KOVA_BUILD_DIR", os.path.join(TOP, "build"))
    service_path = args.service or os.path.join(build, "bin", "kova-service")
    if not os.path.exists(service_path):
        subprocess.run(["cmake", "--build", build, "--target", "kova-service"], check=True, stdout=sys.stderr)

    work = tempfile.mkdtemp(prefix="kova-large-folder-")
    service = None
    try:
        data, drive, storage = (os.path.join(work, name) for name in ("data", "drive", "storage"))
        folder = os.path.join(storage, "homes", "admin", "big")
        for path in (data, drive, folder):
            os.makedirs(path)
        started = time.monotonic()
        for i in range(files):
            os.close(os.open(os.path.join(folder, f"photo-{i:06d}.jpg"), os.O_WRONLY | os.O_CREAT, 0o644))
        print(f"{files} files made in {time.monotonic() - started:.1f} s")
        port, dav_port = free_port(), free_port()
        with open(os.path.join(data, "lumo.json"), "w") as f:
            json.dump({"bindAddress": "127.0.0.1", "httpPort": port, "httpLanPort": 0, "storageRoot": storage,
                       "tls": {"enabled": False}, "webdav": {"port": dav_port, "forceHttps": False}}, f)
        log = os.path.join(work, "kova.log")
        service = subprocess.Popen([service_path, "--console", "--data-root", data],
                                   env=dict(os.environ, KOVA_SYSTEM_DRIVE=drive),
                                   stdout=open(log, "w"), stderr=subprocess.STDOUT)
        wait_port(port, log)
        wait_port(dav_port, log)
        status, _, _, _ = call(port, "GET", "/api/health")
        login = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        login.request("POST", "/api/auth/login", json.dumps({"username": "admin", "password": "maple735"}),
                      {"Content-Type": "application/json"})
        token = json.loads(login.getresponse().read())["token"]
        login.close()
        api = {"Authorization": f"Bearer {token}"}
        dav = {"Authorization": "Basic " + base64.b64encode(b"admin:maple735").decode(), "Depth": "1"}
        # At rest: the service has learnt the new files (its index walks them) and holds still.
        rest = memory_mib(service.pid, "VmRSS")
        for _ in range(30):
            time.sleep(2)
            now = memory_mib(service.pid, "VmRSS")
            settled, rest = abs(now - rest) < 1, now
            if settled:
                break
        print(f"service at rest: {rest:.0f} MiB")

        cases = [
            ("API full list", lambda: call(port, "GET", "/api/files/list?path=/home/big", api, count=b'"name"'),
             files),
            (f"API page at {files // 2}",
             lambda: call(port, "GET", f"/api/files/list?path=/home/big&offset={files // 2}&limit=100", api,
                          count=b'"name"'), 100),
            ("PROPFIND Depth 1", lambda: call(dav_port, "PROPFIND", "/dav/homes/big/", dav, count=b"<D:response>"),
             files + 1),
        ]
        print(f"{'case':28} {'status':>6} {'seconds':>8} {'MB':>8} {'items':>8}  RSS after")
        failed = False
        for name, run, expected in cases:
            times = []
            for _ in range(rounds):
                status, seconds, size, found = run()
                times.append(seconds)
                failed |= status not in (200, 207) or found != expected
            print(f"{name:28} {status:>6} {statistics.median(times):>8.3f} {size / 1e6:>8.1f} {found:>8}  "
                  f"{memory_mib(service.pid, 'VmRSS'):.0f} MiB")
        time.sleep(5)
        print(f"service after a rest of 5 s: {memory_mib(service.pid, 'VmRSS'):.0f} MiB "
              f"(peak {memory_mib(service.pid, 'VmHWM'):.0f} MiB)")
        if failed:
            sys.exit("a listing failed or missed entries")
    finally:
        if service and service.poll() is None:
            service.terminate()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
