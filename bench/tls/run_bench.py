#!/usr/bin/env python3
"""kova-service's TLS against nginx (1 worker, the same certificate and key) and rclone serve webdav
(TLS, the same certificate), on loopback, interleaved rounds, medians with their spread:
  - new TLS connections/s, one small GET each, full handshakes (nginx: no session reuse), target >= 1.0
  - the same with session resumption (nginx: tickets and a session cache on), target >= 1.0
  - 256 MiB over one HTTPS connection (MB/s), target >= 1.2
  - WebDAV PROPFIND Depth 1 of 1,000 files, one request per HTTPS connection, vs rclone, target >= 2.0
and the peak RSS of each server. Clients: openssl s_time (parallel processes), curl, python3.
Usage: run_bench.py [--seconds S] [--rounds N] [--clients C] [--cases 1,4]   (KOVA_BUILD_DIR selects the build)"""
import argparse
import json
import os
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import signal
import sys
import tempfile
import time
import base64
import http.client

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, what, log=None):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    if log and os.path.exists(log):
        sys.stderr.write(open(log).read())
    sys.exit(f"{what} does not listen on {port}")


def peak_rss_kib(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def s_time_rate(port, mode, seconds, clients):
    """Connections per second of `clients` parallel s_time processes, each one GET per connection."""
    procs = [subprocess.Popen(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-www", "/bench/small.txt",
                               mode, "-time", str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True) for _ in range(clients)]
    total = 0
    for p in procs:
        out, _ = p.communicate()
        # "<n> connections in <t> real seconds, <b> bytes read per connection"
        m = re.search(r"(\d+) connections in (\d+) real seconds", out)
        if not m:
            sys.exit("s_time failed:\n" + out)
        total += int(m.group(1)) / max(1, int(m.group(2)))
    return total


def curl_mbs(url):
    out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", url],
                         capture_output=True, text=True, check=True).stdout.split()
    if int(out[1]) != 256 * 1048576:
        body = subprocess.run(["curl", "-sk", "-i", url], capture_output=True).stdout[:600]
        sys.exit(f"{url} gave {out[1]} bytes: {body!r}")
    return float(out[0]) / 1e6


PROPFIND_CLIENT = r'''
import base64, http.client, ssl, sys, time
port, path, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
auth = "Basic " + base64.b64encode(b"admin:maple735").decode()
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
count = 0
start = time.monotonic()
end = start + seconds
while time.monotonic() < end:
    c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=context)
    c.request("PROPFIND", path, headers={"Depth": "1", "Authorization": auth, "Connection": "close"})
    r = c.getresponse()
    body = r.read()
    c.close()
    if r.status != 207:
        sys.exit(f"PROPFIND answered {r.status}")
    count += 1
print(count / (time.monotonic() - start), len(body))
'''


def propfind_rate(port, path, seconds, clients):
    procs = [subprocess.Popen([sys.executable, "-c", PROPFIND_CLIENT, str(port), path, str(seconds)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for _ in range(clients)]
    total = 0.0
    size = 0
    for p in procs:
        out, _ = p.communicate()
        try:
            rate, size = out.split()
        except ValueError:
            sys.exit("PROPFIND client failed:\n" + out)
        total += float(rate)
    return total, int(size)


def summary(values):
    return statistics.median(values), min(values), max(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--no-warm-up", action="store_true", help="skip the warm-up run of each side")
    parser.add_argument("--cases", default="", help="numbers of the cases to run, from 1, comma-separated (default: all)")
    args = parser.parse_args()
    # Stopped (a time limit, Ctrl+C from a script): the servers stop and the work folder goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    for tool in ("openssl", "curl", "nginx", "rclone"):
        if not shutil.which(tool):
            sys.exit(f"missing: {tool}")
    build = os.environ.get("KOVA_BUILD_DIR", os.path.join(TOP, "build"))
    service = os.path.join(build, "bin", "kova-service")
    if not os.access(service, os.X_OK):
        sys.exit(f"missing: {service} (build it first)")

    work = tempfile.mkdtemp(prefix="kova-tls-bench-")
    procs = []
    try:
        web, data, drive, storage = (os.path.join(work, d) for d in ("web", "data", "drive", "storage"))
        listing = os.path.join(storage, "public", "bench", "list")
        for d in (os.path.join(web, "bench"), data, drive, listing):
            os.makedirs(d)
        with open(os.path.join(web, "bench", "small.txt"), "w") as f:
            f.write(base64.b64encode(os.urandom(384)).decode())
        with open(os.path.join(web, "bench", "big.bin"), "wb") as f:
            f.truncate(256 * 1048576)
        for i in range(1, 1001):
            with open(os.path.join(listing, f"file-{i:04d}.txt"), "w") as f:
                f.write(f"file {i:04d}\n")

        # nginx's worker reads the files and the certificate under its own user.
        for root, dirs, files in os.walk(work):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        os.chmod(work, 0o755)
        kova_port, dav_port, plain_nginx, resume_nginx, rclone_port = (free_port() for _ in range(5))
        with open(os.path.join(data, "lumo.json"), "w") as f:
            json.dump({"bindAddress": "127.0.0.1", "httpPort": kova_port, "httpLanPort": 0, "storageRoot": storage,
                       "webdav": {"port": dav_port}}, f)
        env = dict(os.environ, KOVA_SYSTEM_DRIVE=drive)
        kova_log = os.path.join(work, "kova.log")
        kova = subprocess.Popen([service, "--console", "--data-root", data, "--web-root", web], env=env,
                                stdout=open(kova_log, "w"), stderr=subprocess.STDOUT)
        procs.append(kova)
        wait_port(kova_port, "kova-service", kova_log)
        wait_port(dav_port, "kova-service WebDAV", kova_log)
        cert, key = os.path.join(data, "certs", "server.crt"), os.path.join(data, "certs", "server.key")
        for path in (data, os.path.dirname(cert), cert, key):
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)

        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  default_type text/plain;
  ssl_certificate {cert};
  ssl_certificate_key {key};
  ssl_protocols TLSv1.2 TLSv1.3;
  server {{ listen 127.0.0.1:{plain_nginx} ssl; root {web}; ssl_session_cache off; ssl_session_tickets off; }}
  server {{ listen 127.0.0.1:{resume_nginx} ssl; root {web}; ssl_session_cache shared:SSL:10m; ssl_session_tickets on; }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf")])
        procs.append(nginx)
        rclone = subprocess.Popen(["rclone", "serve", "webdav", os.path.join(storage, "public"), "--addr",
                                   f"127.0.0.1:{rclone_port}", "--user", "admin", "--pass", "maple735",
                                   "--cert", cert, "--key", key],
                                  stdout=open(os.path.join(work, "rclone.log"), "w"), stderr=subprocess.STDOUT)
        procs.append(rclone)
        for port, what in ((plain_nginx, "nginx"), (resume_nginx, "nginx"), (rclone_port, "rclone")):
            wait_port(port, what)
        time.sleep(0.5)
        nginx_worker = int(subprocess.run(["pgrep", "-P", str(nginx.pid)], capture_output=True, text=True).stdout.split()[0])

        s, c = args.seconds, args.clients
        cases = [
            ("handshakes/s, full", lambda: s_time_rate(kova_port, "-new", s, c),
             lambda: s_time_rate(plain_nginx, "-new", s, c), "nginx", 1.0),
            ("handshakes/s, resumed", lambda: s_time_rate(kova_port, "-reuse", s, c),
             lambda: s_time_rate(resume_nginx, "-reuse", s, c), "nginx+tickets", 1.0),
            ("256 MiB one connection, MB/s", lambda: curl_mbs(f"https://127.0.0.1:{kova_port}/bench/big.bin"),
             lambda: curl_mbs(f"https://127.0.0.1:{plain_nginx}/bench/big.bin"), "nginx", 1.2),
            ("PROPFIND 1000 files/s, TLS", lambda: propfind_rate(dav_port, "/dav/public/bench/list/", s, c)[0],
             lambda: propfind_rate(rclone_port, "/bench/list/", s, c)[0], "rclone", 2.0),
        ]
        if args.cases:
            chosen = {int(n) for n in args.cases.split(",") if n.strip()}
            cases = [case for number, case in enumerate(cases, 1) if number in chosen]
        print(f"{args.rounds} interleaved rounds of {s} s, {c} parallel clients; median [min-max]", flush=True)
        print(f"{'case':32} {'kova-service':>26} {'other':>26} {'ratio':>20}")
        failed = []
        for name, ours, theirs, other, target in cases:
            if not args.no_warm_up:
                ours(); theirs()
            mine, their, ratios = [], [], []
            for _ in range(args.rounds):
                a, b = ours(), theirs()
                mine.append(a); their.append(b); ratios.append(a / b if b else 0)
            if min(mine) <= 0 or min(their) <= 0:
                failed.append(name)
            m, r = summary(mine), summary(ratios)
            t = summary(their)
            verdict = "met" if r[0] >= target else "MISSED"
            print(f"{name:32} {m[0]:10.1f} [{m[1]:.1f}-{m[2]:.1f}] {t[0]:10.1f} [{t[1]:.1f}-{t[2]:.1f}]  "
                  f"{r[0]:.2f} [{r[1]:.2f}-{r[2]:.2f}] vs {other} (target >= {target}: {verdict})", flush=True)
        print(f"peak RSS KiB: kova-service {peak_rss_kib(kova.pid)}, nginx worker {peak_rss_kib(nginx_worker)}, "
              f"rclone {peak_rss_kib(rclone.pid)}")
        with open(kova_log) as f:
            for line in f:
                if "kernel TLS" in line:
                    print("kova-service:", line.strip().split("] ", 1)[-1])
        if failed:
            sys.exit(f"nothing measured in a round of: {', '.join(failed)}; kova-service's log ends:\n"
                     + open(kova_log).read()[-4000:])
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
