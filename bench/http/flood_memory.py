#!/usr/bin/env python3
"""kova-service's resident memory under floods on loopback: before, at the peak, and after.

  webdav-unauthenticated-puts  PUTs without credentials, each announcing a large body and sending
                               it as fast as it goes (answered 401 from the head)
  webdav-puts                  the same PUTs with an account's credentials (bodies go to disk)
  lan-slow-heads               reconnecting sockets that send a head one line a second, LAN port
  tls-slow-heads               the same over TLS on the main port, with a normal client on
                               another loopback address asking four times a second
  sign-in-<n>-<port>           300 reconnecting sockets from n loopback addresses (6 or 300)
                               without an account, each announcing a sign-in body of 1,000,000
                               bytes, sending 6,000 of them at once and then 300 a second, on the
                               main port (TLS) and the LAN port, with the normal client (its
                               answers a minute are the figure)
  idle-keepalive-<n>-<port>    400 sockets from n loopback addresses (1 is 127.0.0.1, with no
                               limits, as the relay client's address has none) that each ask
                               GET /api/health with keep-alive, read the answer and fall silent,
                               reconnecting when closed, with the normal client
  account-bodies-<port>        nine of one account's POST /api/files/mkdir from one address whose
                               declared lengths add up to 256 MiB - 1, sending 6,000 bytes and
                               then 300 a second; the normal client signs in
  account-uploads-7-main       one account's uploads of 1 GB from 7 addresses (300 sockets), 6,000
                               bytes and then 300 a second, with the normal client

The service runs with the per-address limits laid on loopback (KOVA_ADDRESS_LIMITS, at the
figures other addresses get), since every socket here comes from one machine.

Usage: bench/http/flood_memory.py [--short] [--seconds N] [--service PATH] [--only NAME...]
  --short: small counts and short windows, done in well under a minute (for CI).
  --seconds: how long each flood with a normal client lasts (60 unless --short).
  --only: run just the floods whose names start with one of these.
Needs: python3, a built kova-service (KOVA_BUILD_DIR selects the build, default build/).
"""
import argparse
import contextlib
import json
import os
import resource
import selectors
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ADMIN = b"Basic " + __import__("base64").b64encode(b"admin:maple735")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, what, log):
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit(f"{what} did not listen on {port}; log: {log}")


class Rss:
    """Samples the service's resident memory every 50 ms on a thread of its own."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0.0, False

    def now(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def __enter__(self):
        self.peak, self.running = self.now(), True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()
        return self

    def sample(self):
        while self.running:
            self.peak = max(self.peak, self.now())
            time.sleep(0.05)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()


def tls_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def send_bodies(port, heads, body_bytes, seconds, tls=True):
    """A connection for each request head in `heads`, all at once, each sending a body of
    `body_bytes` as fast as it goes; returns the statuses answered."""
    chunk = b"b" * 262144
    statuses = []

    def one(head):
        try:
            s = socket.create_connection(("127.0.0.1", port), 10)
            if tls:
                s = tls_context().wrap_socket(s)
            s.sendall(head.encode() + b"\r\n")
            s.settimeout(0.0)
            sent, answer, end = 0, b"", time.time() + seconds
            while time.time() < end and b"\r\n" not in answer:
                try:
                    got = s.recv(4096)
                    if not got:
                        break
                    answer += got
                except (ssl.SSLWantReadError, BlockingIOError):
                    pass
                except OSError:
                    break
                if sent < body_bytes:
                    try:
                        sent += s.send(chunk[: min(len(chunk), body_bytes - sent)])
                    except (ssl.SSLWantWriteError, BlockingIOError):
                        time.sleep(0.001)
                    except OSError:
                        sent = body_bytes  # the server stopped reading: only its answer is left to read
                else:
                    time.sleep(0.005)
            # 0: closed without an answer (or reset under it)
            statuses.append(int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else 0)
            s.close()
        except (OSError, ValueError, IndexError):
            statuses.append(-1)

    threads = [threading.Thread(target=one, args=(head,)) for head in heads]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def big_puts(port, count, body_bytes, authorization, seconds):
    """`count` PUTs over TLS that send their bodies as fast as they go; returns the statuses answered."""
    heads = []
    for i in range(count):
        head = f"PUT /dav/public/flood-{i}.bin HTTP/1.1\r\nHost: nas\r\nContent-Length: {body_bytes}\r\n"
        if authorization:
            head += "Authorization: " + authorization.decode() + "\r\n"
        heads.append(head)
    return send_bodies(port, heads, body_bytes, seconds)


def attack_address(n, addresses):
    """The n-th of `addresses` loopback attack addresses; 0 addresses: 127.0.0.1 alone."""
    return "127.0.0.1" if addresses == 0 else f"127.0.{1 + n // 200}.{1 + n % 200}"


def trickling_bodies(port, addresses, sockets, head, piece, every, seconds, answered_as_wanted, tls=False,
                     reads=None, address=attack_address, part=(0, 1), tally=None):
    """`sockets` connections (over TLS with `tls`) from `addresses` loopback addresses in turn
    (127.0.x.y, or 127.0.0.1 alone for 0) that each send `head` (a request head and the first bytes of its body) and then
    `piece` every `every` seconds, reconnecting at once whenever they are closed, for `seconds`.
    With `reads`, each reads only that many bytes of its answer every `every` seconds, through a
    receive buffer of 4 KiB (a download that crawls; with 0 it reads nothing and learns of its
    end only when a send fails). `address(n, addresses)` names the n-th source address. Meanwhile a client asks four times a
    second: `answered_as_wanted()` (when given) makes one request and tells whether it got the
    answer it wanted. With `part` (j, k) this call drives only the sockets j, j + k, ... of them, so
    k processes share one flood; `tally(open, tried)` hears, as they change, how many are open
    (connected and, over TLS, through their handshake) and how many connections were begun. Returns (client answers, client requests,
    attack connections made)."""
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    selector = selectors.DefaultSelector()
    context = tls_context() if tls else None
    made, held, tried = [0], [0], [0]
    phase = {}  # socket -> "connecting" | "handshake" | "open"

    def count(opened=0, begun=0):
        held[0] += opened
        tried[0] += begun
        if tally:
            tally(held[0], tried[0])

    def connect(source):
        s = socket.socket()
        s.setblocking(False)
        if reads is not None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((source, 0))
        s.connect_ex(("127.0.0.1", port))
        phase[s] = "connecting"
        count(begun=1)
        selector.register(s, selectors.EVENT_WRITE, source)

    def drop(s, source):
        try:
            selector.unregister(s)
        except (KeyError, ValueError):
            pass
        if phase.pop(s, None) == "open":
            count(opened=-1)
        clocked.pop(s, None)
        s.close()
        connect(source)

    def send(s, source, data):
        try:
            s.send(data)
        except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
            pass
        except OSError:
            drop(s, source)

    def opened(s, source):
        made[0] += 1
        phase[s] = "open"
        count(opened=1)
        selector.modify(s, selectors.EVENT_READ, source)
        send(s, source, head)
        if reads is not None and s in phase:  # read on the clock only, not when bytes wait
            selector.unregister(s)
            clocked[s] = source

    clocked = {}  # socket -> source, for the sockets that read on the clock

    def read_clocked(s, source):
        try:
            if s.recv(reads):
                return
        except BlockingIOError:
            return
        except OSError:
            pass
        drop(s, source)

    answered, asked = [0], [0]
    stop = threading.Event()

    def client():
        while not stop.is_set():
            started = time.monotonic()
            asked[0] += 1
            if answered_as_wanted():
                answered[0] += 1
            stop.wait(max(0.0, 0.25 - (time.monotonic() - started)))

    for i in range(part[0], sockets, part[1]):
        connect(address(i % max(1, addresses), addresses))
    worker = threading.Thread(target=client, daemon=True) if answered_as_wanted else None
    if worker:
        worker.start()
    end = time.monotonic() + seconds
    next_bytes = time.monotonic() + every
    while time.monotonic() < end:
        for key, events in selector.select(every / 2):
            s, source = key.fileobj, key.data
            state = phase.get(s)
            if state == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(s, source)
                elif tls:
                    selector.unregister(s)
                    del phase[s]
                    t = context.wrap_socket(s, do_handshake_on_connect=False)
                    phase[t] = "handshake"
                    selector.register(t, selectors.EVENT_READ | selectors.EVENT_WRITE, source)
                else:
                    opened(s, source)
            elif state == "handshake":
                try:
                    s.do_handshake()
                    opened(s, source)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except (OSError, ssl.SSLError):
                    drop(s, source)
            elif state == "open":
                try:
                    if not s.recv(4096):
                        drop(s, source)
                except (BlockingIOError, ssl.SSLWantReadError):
                    pass
                except OSError:
                    drop(s, source)
        if time.monotonic() >= next_bytes:
            next_bytes += every
            for s, state in list(phase.items()):
                if state == "open" and s in phase and piece:
                    send(s, clocked[s] if s in clocked else selector.get_key(s).data, piece)
            for s, source in list(clocked.items()):
                if reads and s in clocked:
                    read_clocked(s, source)
    stop.set()
    if worker:
        worker.join()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    for s in clocked:
        s.close()
    selector.close()
    return answered[0], asked[0], made[0]


def small_file_answered(port, tls):
    """One GET of the bench's small file on a new connection from 127.0.0.2: answered 200?"""
    try:
        with socket.create_connection(("127.0.0.1", port), 4, source_address=("127.0.0.2", 0)) as raw:
            c = tls_context().wrap_socket(raw) if tls else raw
            c.settimeout(4)
            c.sendall(b"GET /bench/small.txt HTTP/1.1\r\nHost: b\r\n\r\n")
            return c.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def sign_in_answered(port, tls):
    """One admin sign-in on a new connection from 127.0.0.2: answered 200?"""
    body = json.dumps({"username": "admin", "password": "maple735"}).encode()
    try:
        with socket.create_connection(("127.0.0.1", port), 4, source_address=("127.0.0.2", 0)) as raw:
            c = tls_context().wrap_socket(raw) if tls else raw
            c.settimeout(4)
            c.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
                      b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            return c.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def admin_token(port, tls):
    """A session of the admin account, signed in from 127.0.0.3."""
    body = json.dumps({"username": "admin", "password": "maple735"}).encode()
    with socket.create_connection(("127.0.0.1", port), 10, source_address=("127.0.0.3", 0)) as raw:
        c = tls_context().wrap_socket(raw) if tls else raw
        c.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        answer = b""
        while b"}" not in answer:
            got = c.recv(4096)
            if not got:
                break
            answer += got
    return json.loads(answer.split(b"\r\n\r\n", 1)[1])["token"]


KEPT_ALIVE_HEALTH = b"GET /api/health HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n"


def per_minute(seconds):
    return lambda r: (f"{r[2]} connections made; client {r[0]} of {r[1]} answered, "
                      f"{r[0] * 60 / seconds:.0f} a minute")


SIGN_IN_HEAD = (b"POST /api/auth/login HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
                b"Content-Length: 1000000\r\n\r\n" + b" " * 6000)


def slow_heads(port, tls, count, seconds, client_port=None):
    """`count` sockets from one address that trickle heads, a line a second, and reconnect when
    closed, for `seconds`; with `client_port`, the normal client asks four times a second
    meanwhile. Returns (connections made, client answers, client requests)."""
    client = (lambda: small_file_answered(client_port, tls)) if client_port else None
    answered, asked, made = trickling_bodies(port, 1, count, b"GET / HTTP/1.1\r\nHost: nas\r\n", b"X-Slow: 1\r\n", 1.0,
                                             seconds, client, tls)
    return made, answered, asked


def bench_arguments():
    """--short, and --service: the kova-service to run (KOVA_BUILD_DIR selects the build, default build/)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--service", default=os.path.join(os.environ.get("KOVA_BUILD_DIR", os.path.join(TOP, "build")),
                                                           "bin", "kova-service"))
    parser.add_argument("--only", nargs="*", default=[], help="only the floods whose names start so")
    parser.add_argument("--seconds", type=int, default=0, help="length of each flood with a normal client")
    args = parser.parse_args()
    if not os.access(args.service, os.X_OK):
        sys.exit(f"missing: {args.service} (build it first)")
    return args


def three_listeners(port, lan_port, dav_port):
    """A `prepare` for running_service: the main, LAN and WebDAV ports on loopback, and a web
    root holding a small file of 3 KiB."""
    def prepare(work):
        web = os.path.join(work, "web")
        os.makedirs(os.path.join(web, "bench"))
        with open(os.path.join(web, "bench", "small.txt"), "w") as f:
            f.write("x" * 3072)
        return ({"bindAddress": "127.0.0.1", "httpPort": port, "httpLanPort": lan_port,
                 "webdav": {"enabled": True, "port": dav_port}},
                ((port, "main port"), (lan_port, "LAN port"), (dav_port, "WebDAV")), ("--web-root", web))
    return prepare


@contextlib.contextmanager
def running_service(path, prepare, env=None, address_limits=True):
    """kova-service from `path` in a fresh work directory, removed afterwards. `prepare(work)`
    makes what it serves and returns its lumo.json settings, the (port, name) pairs to wait for
    and further arguments. The per-address limits are laid on loopback, at the figures other
    addresses get, since every socket comes from this machine (unless `address_limits` is
    false). Yields the process once every port listens; exits when it died meanwhile."""
    work = tempfile.mkdtemp(prefix="kova-flood-bench-")
    service = None
    try:
        data, drive = os.path.join(work, "data"), os.path.join(work, "drive")
        os.makedirs(data)
        os.makedirs(drive)
        settings, ports, arguments = prepare(work)
        with open(os.path.join(data, "lumo.json"), "w") as f:
            json.dump(settings, f)
        log = os.path.join(work, "kova.log")
        limits = {"KOVA_ADDRESS_LIMITS": "48,24"} if address_limits else {}
        service = subprocess.Popen([path, "--console", "--data-root", data, *arguments],
                                   env=dict(os.environ, KOVA_SYSTEM_DRIVE=drive, **limits, **(env or {})),
                                   stdout=open(log, "w"), stderr=subprocess.STDOUT)
        for port, what in ports:
            wait_port(port, what, log)
        yield service
        if service.poll() is not None:
            sys.exit(f"kova-service died; log: {log}")
    finally:
        if service and service.poll() is None:
            service.terminate()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    args = bench_arguments()
    short = args.short
    puts, put_mib = (8, 16) if short else (32, 60)
    heads, tls_heads, flood_seconds = (500, 200, 5) if short else (5000, 2000, 60)
    flood_seconds = args.seconds or flood_seconds
    settle = 4 if short else 12  # the idle sweep gives memory back within 10 s
    port, lan_port, dav_port = free_port(), free_port(), free_port()
    idle_sockets = 100 if short else 400
    rows = []

    prepare = three_listeners(port, lan_port, dav_port)

    def wanted(name):
        return not args.only or any(name.startswith(prefix) for prefix in args.only)

    def measurer(service):
        rss = Rss(service.pid)
        time.sleep(1)

        def measure(name, run, note):
            if not wanted(name):
                return
            before = rss.now()
            with rss:
                result = run()
            time.sleep(settle)
            rows.append((name, before, rss.peak, rss.now(), note(result)))
        return measure

    def idle_keepalive(p, addresses, tls):
        return lambda: trickling_bodies(p, addresses, idle_sockets, KEPT_ALIVE_HEALTH, b"", 1.0, flood_seconds,
                                        lambda: small_file_answered(p, tls), tls)

    pace = {"KOVA_HEAD_PACE_MS": "2000,4000", "KOVA_BODY_PACE_MS": "2000,1000"} if short else None
    with running_service(args.service, prepare, pace) as service:
        measure = measurer(service)

        def statuses(result):
            return "answers " + " ".join(f"{s}x{result.count(s)}" for s in sorted(set(result)))

        measure("webdav-unauthenticated-puts", lambda: big_puts(dav_port, puts, put_mib << 20, None, 30), statuses)
        measure("webdav-puts", lambda: big_puts(dav_port, puts, put_mib << 20, ADMIN, 120), statuses)
        measure("lan-slow-heads", lambda: slow_heads(lan_port, False, heads, flood_seconds),
                lambda r: f"{r[0]} connections made")
        measure("tls-slow-heads", lambda: slow_heads(port, True, tls_heads, flood_seconds, client_port=port),
                lambda r: f"{r[0]} connections made; client {r[1]} of {r[2]} answered")
        for addresses in (6, 300):
            for where, p, tls in (("main", port, True), ("lan", lan_port, False)):
                measure(f"sign-in-{addresses}-{where}",
                        lambda p=p, n=addresses, tls=tls: trickling_bodies(
                            p, n, 300, SIGN_IN_HEAD, b" " * 30, 0.1, flood_seconds, lambda: small_file_answered(p, tls), tls),
                        per_minute(flood_seconds))
        for addresses, where, p, tls in ((6, "main", port, True), (40, "main", port, True), (300, "lan", lan_port, False)):
            measure(f"idle-keepalive-{addresses}-{where}", idle_keepalive(p, addresses, tls), per_minute(flood_seconds))
        # A session taken as each flood starts: the household's sign-ins of the same account
        # end the oldest sessions (at most 100 each).
        def mkdir():
            return (b"POST /api/files/mkdir HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
                    b"Authorization: Bearer " + admin_token(port, True).encode() + b"\r\nContent-Length: "
                    + str(((256 << 20) - 1) // 9).encode() + b"\r\n\r\n" + b" " * 6000)

        def upload():
            return (b"POST /api/files/upload?path=/home/flood.bin HTTP/1.1\r\nHost: nas\r\n"
                    b"Content-Type: application/octet-stream\r\nAuthorization: Bearer " + admin_token(port, True).encode()
                    + b"\r\nContent-Length: 1000000000\r\n\r\n" + b"u" * 6000)

        for where, p, tls in (("main", port, True), ("lan", lan_port, False)):
            measure(f"account-bodies-{where}",
                    lambda p=p, tls=tls: trickling_bodies(p, 1, 9, mkdir(), b" " * 30, 0.1, flood_seconds,
                                                          lambda: sign_in_answered(p, tls), tls),
                    per_minute(flood_seconds))
        measure("account-uploads-7-main",
                lambda: trickling_bodies(port, 7, 300, upload(), b"u" * 30, 0.1, flood_seconds,
                                         lambda: small_file_answered(port, True), True),
                per_minute(flood_seconds))

    # The relay client's address has no limits: a flood from 127.0.0.1 alone meets none.
    if wanted("idle-keepalive-1-main"):
        with running_service(args.service, prepare, pace, address_limits=False) as service:
            measurer(service)("idle-keepalive-1-main", idle_keepalive(port, 0, True), per_minute(flood_seconds))

    print(f"{'flood':30} {'RSS MiB before':>15} {'peak':>8} {'after':>8}  notes")
    for name, before, peak, after, note in rows:
        print(f"{name:30} {before:15.1f} {peak:8.1f} {after:8.1f}  {note}")


if __name__ == "__main__":
    main()
