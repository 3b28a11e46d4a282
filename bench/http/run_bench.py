#!/usr/bin/env python3
"""kova-service's plain-HTTP answers against nginx (one worker, sendfile on) on loopback, with wrk.

Cases (each run alternates ours and nginx, A B A B ..., and reports the median of the runs with
its spread, min..max):
  small   4 KiB static files, keep-alive, 64 connections           target ours/nginx >= 1.0 (req/s)
  health  /api/health vs nginx serving a static JSON of its size   target >= 0.8 (req/s)
  list    /api/files/list vs nginx serving a static JSON of its size  target >= 0.8 (req/s)
  large   one 256 MiB static file, one connection                   target >= 1.2 (MB/s)
  sink    the same file, read by a client that discards the body in the kernel (recv with
          MSG_TRUNC): wrk copies every byte into its own 8 KiB buffer and is the bound of
          "large" on loopback (one core busy with it while the servers idle at a third of one),
          so this case is the one that measures the servers' sending   target >= 1.2 (MB/s)
Next to each case: the peak resident memory of kova-service and of the nginx worker during it.

Usage: bench/http/run_bench.py [--seconds N] [--runs N] [--cases small,health,list,large,sink]
KOVA_BUILD_DIR selects the build (default build/); KOVA_SERVICE names another binary.
Needs: wrk, nginx, a built kova-service.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGETS = {"small": 1.0, "health": 0.8, "list": 0.8, "large": 1.2, "sink": 1.2}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


REPORT_LUA = """
done = function(summary, latency, requests)
  local s = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.3f %d\\n", summary.requests / s, summary.bytes / s / 1e6,
                         e.connect + e.read + e.write + e.status + e.timeout))
end
"""
SMALL_LUA = """
local i = 0
request = function()
  i = (i + 1) % 100
  return wrk.format("GET", string.format("/bench/small-%03d.txt", i))
end
"""


SINK_CLIENT = r'''
import socket, sys, time
port, path, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(30)
request = f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: keep-alive\r\n\r\n".encode()
sink = bytearray(1 << 20)
total = 0
start = time.monotonic()
while time.monotonic() < start + seconds:
    s.sendall(request)
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(4096)
        if not got:
            sys.exit("the server closed the connection")
        head += got
    lines, rest = head.split(b"\r\n\r\n", 1)
    length = next(int(l.split(b":")[1]) for l in lines.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    left = length - len(rest)
    while left > 0:
        n = s.recv_into(sink, min(left, len(sink)), socket.MSG_TRUNC)
        if n <= 0:
            sys.exit("the server closed the connection")
        left -= n
    total += length
print(f"{total / (time.monotonic() - start) / 1e6:.1f}")
'''


def sink(port, path, seconds):
    out = subprocess.run([sys.executable, "-c", SINK_CLIENT, str(port), path, str(seconds)], capture_output=True,
                         text=True, timeout=seconds + 60)
    if out.returncode != 0:
        raise RuntimeError("the discarding client failed: " + out.stdout + out.stderr)
    return 0.0, float(out.stdout), 0


def wrk(url, threads, connections, seconds, script, headers=()):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "-H", "Connection: keep-alive", "-s", script]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 60).stdout
    for line in out.splitlines():
        if line.startswith("RESULT"):
            _, rps, mbs, errors = line.split()
            return float(rps), float(mbs), int(errors)
    raise RuntimeError("wrk printed no result:\n" + out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cases", default="small,health,list,large,sink")
    parser.add_argument("--no-warm-up", action="store_true", help="skip the warm-up run of each side")
    args = parser.parse_args()
    # Stopped (a time limit, Ctrl+C from a script): the servers stop and the work folder goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    build = os.environ.get("KOVA_BUILD_DIR", os.path.join(TOP, "build"))
    service = os.environ.get("KOVA_SERVICE", os.path.join(build, "bin", "kova-service"))
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"missing: {tool} (apt-get install {tool})")
    if not os.access(service, os.X_OK):
        sys.exit(f"missing: {service} (build it first)")

    work = tempfile.mkdtemp(prefix="kova-http-bench-")
    procs = []
    try:
        web = os.path.join(work, "web")
        os.makedirs(os.path.join(web, "bench"))
        for sub in ("data", "drive"):
            os.makedirs(os.path.join(work, sub))
        for i in range(100):
            with open(os.path.join(web, "bench", f"small-{i:03d}.txt"), "wb") as f:
                f.write(os.urandom(3072).hex().encode()[:4096])
        with open(os.path.join(web, "bench", "big.bin"), "wb") as f:
            f.truncate(256 * 1024 * 1024)
        kova_port, nginx_port = free_port(), free_port()
        with open(os.path.join(work, "data", "lumo.json"), "w") as f:
            json.dump({"bindAddress": "127.0.0.1", "httpPort": kova_port, "httpLanPort": 0,
                       "tls": {"enabled": False}, "webdav": {"enabled": False, "port": 0}}, f)
        env = dict(os.environ, KOVA_SYSTEM_DRIVE=os.path.join(work, "drive"))
        kova_log = open(os.path.join(work, "kova.log"), "w")
        kova = subprocess.Popen([service, "--console", "--data-root", os.path.join(work, "data"), "--web-root", web],
                                env=env, stdout=kova_log, stderr=subprocess.STDOUT)
        procs.append(kova)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  default_type text/plain;
  server {{ listen 127.0.0.1:{nginx_port}; root {web}; }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf")])
        procs.append(nginx)
        if not wait_port(kova_port):
            sys.exit("kova-service did not start:\n" + open(os.path.join(work, "kova.log")).read())
        if not wait_port(nginx_port):
            sys.exit("nginx did not start")
        time.sleep(0.3)
        with open(f"/proc/{nginx.pid}/task/{nginx.pid}/children") as f:
            nginx_worker = int(f.read().split()[0])

        base = f"http://127.0.0.1:{kova_port}"
        # A session and a folder with a few entries, for the listing.
        login = urllib.request.Request(base + "/api/auth/login",
                                       data=json.dumps({"username": "admin", "password": "maple735"}).encode())
        token = json.load(urllib.request.urlopen(login))["token"]
        auth = f"Authorization: Bearer {token}"
        for i in range(8):
            upload = urllib.request.Request(base + f"/api/files/upload?path=/home/file-{i}.txt", data=b"x" * (100 * i + 1),
                                            headers={"Authorization": f"Bearer {token}"})
            urllib.request.urlopen(upload).read()
        # nginx serves the same answers as static files of the same size.
        health = urllib.request.urlopen(base + "/api/health").read()
        listing = urllib.request.urlopen(urllib.request.Request(base + "/api/files/list?path=/home",
                                                                headers={"Authorization": f"Bearer {token}"})).read()
        for name, body in (("health.json", health), ("list.json", listing)):
            with open(os.path.join(web, "bench", name), "wb") as f:
                f.write(body)
        os.system(f"chmod -R a+rX {work}")

        scripts = {}
        for name, text in (("report", REPORT_LUA), ("small", SMALL_LUA + REPORT_LUA)):
            scripts[name] = os.path.join(work, name + ".lua")
            with open(scripts[name], "w") as f:
                f.write(text)

        cases = {
            "small": ("/bench/small-000.txt", "/bench/small-000.txt", 2, 64, scripts["small"], (), 0),
            "health": ("/api/health", "/bench/health.json", 2, 64, scripts["report"], (), 0),
            "list": ("/api/files/list?path=/home", "/bench/list.json", 2, 64, scripts["report"], (auth,), 0),
            "large": ("/bench/big.bin", "/bench/big.bin", 1, 1, scripts["report"], (), 1),
            "sink": ("/bench/big.bin", "/bench/big.bin", 1, 1, None, (), 1),
        }
        load = os.getloadavg()
        print(f"load average at start: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} cores; "
              f"{args.runs} runs of {args.seconds} s each, alternating")
        print(f"{'case':<8} {'measure':<8} {'kova median':>12} {'min..max':>21} {'nginx median':>13} {'min..max':>21} "
              f"{'ratio':>6} {'target':>7}  {'peak RSS kova/nginx':>20}")
        failed = []
        for name in args.cases.split(","):
            ours_path, their_path, threads, conns, script, headers, column = cases[name]
            if script is None:
                def measure(port, path, seconds, *_):
                    return sink(port, path, seconds)
            else:
                def measure(port, path, seconds, threads, conns, script, headers):
                    return wrk(f"http://127.0.0.1:{port}{path}", threads, conns, seconds, script, headers)
            if not args.no_warm_up:
                measure(kova_port, ours_path, 1, threads, conns, script, headers)
                measure(nginx_port, their_path, 1, threads, conns, script, headers)
            reset_peak(kova.pid)
            reset_peak(nginx_worker)
            ours, theirs, errors = [], [], 0
            for _ in range(args.runs):
                a = measure(kova_port, ours_path, args.seconds, threads, conns, script, headers)
                b = measure(nginx_port, their_path, args.seconds, threads, conns, script, headers)
                ours.append(a[column])
                theirs.append(b[column])
                errors += a[2] + b[2]
            mo, mt = statistics.median(ours), statistics.median(theirs)
            if min(ours) <= 0 or min(theirs) <= 0:
                failed.append(name)
            ratio = mo / mt if mt else 0.0
            target = TARGETS[name]
            unit = "MB/s" if column else "req/s"
            verdict = "met" if ratio >= target else "MISSED"
            print(f"{name:<8} {unit:<8} {mo:>12.1f} {min(ours):>10.1f}..{max(ours):<10.1f} {mt:>13.1f} "
                  f"{min(theirs):>10.1f}..{max(theirs):<10.1f} {ratio:>6.2f} {'>= %.1f' % target:>7}  "
                  f"{peak_rss_kib(kova.pid) / 1024:>8.1f}/{peak_rss_kib(nginx_worker) / 1024:.1f} MiB  {verdict}"
                  + (f"  ({errors} errors)" if errors else ""))
            sys.stdout.flush()
        load = os.getloadavg()
        if failed:
            sys.exit(f"no answers in a run of: {', '.join(failed)}; kova-service's log ends:\n"
                     + open(os.path.join(work, "kova.log")).read()[-4000:])
        print(f"load average at end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
