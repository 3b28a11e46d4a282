#!/usr/bin/env python3
"""Every flood of bench/http/flood_memory.py and those of many addresses at once against one
kova-service (TLS on the main and WebDAV ports), while the household asks 40 requests at 4 a
second on each port from a guest of its private network (10.77.0.2): a small file on the main port,
OPTIONS and a folder's listing on WebDAV, and a sign-in; meanwhile the same guest downloads two
public files of 40 MB at once over WebDAV, again and again. Prints the household's answers per port
(and a minute's worth at that pace), the downloads that came whole, and the service's resident
memory before, at the peak, just after and a minute after the floods.

The floods, each driven by processes of its own (one Python process cannot drive them all), all
reconnecting at once when closed; each one's most connections open at once is printed against its
size, with the connections it made of those it began. They stand for other machines, so they run
at niceness 10 (KOVA_FLOOD_NICENESS), below the service, whose processor they would otherwise take:
  webdav-unauthenticated-puts, webdav-puts   large PUT bodies sent as fast as they go
  lan-slow-heads, tls-slow-heads             heads a line a second, from one address
  sign-in-<6|300>-<main|lan>                 announced sign-in bodies of 1,000,000 bytes, 300 a second
  idle-keepalive-6-main, -40-main, -300-lan  one answer with keep-alive, then silence
  account-bodies-<main|lan>                  one account's bodies adding up to 256 MiB, 300 bytes a second
  account-uploads-7-main                     one account's uploads of 1 GB, 300 bytes a second
  stalled-handshakes-main, -webdav           300 addresses, each one ClientHello and then silence
  idle-keepalive-300x20-main                 300 addresses, 20 idle kept-alive connections each
  expect-continue-sign-in                    200 addresses, a sign-in head with
                                             `Expect: 100-continue` and never its body
  slow-json-sign-in                          100 addresses, a sign-in body a byte a second
  trickled-handshakes-main                   1,100 addresses, a ClientHello a byte every half second
  abandoned-listings-webdav                  128 strangers of 128 addresses (in 64 /16s) asking for
                                             the listing of a folder of 100,000 files (10,000 with
                                             --short) and reading a KiB a second until they are closed
  fresh-strangers-webdav                     48 silent TLS connections a second, each from an
                                             address never used before, all held open
  slow-readers-strangers-main                258 TLS connections from 6 strangers' addresses (43
                                             each), each sending up to 3,000 pipelined requests
                                             for a 64 KiB stylesheet and reading a KiB a second
  slow-readers-relayed-main                  the same, 300 connections through the relay client's
                                             addresses (127.0.0.2 and 150 phones in 127.2.0.0/16)
Beside the guest, the household asks the LAN port (plain) and the main port from the box itself
(127.0.0.1), and a phone through the relay (127.2.200.7) signs in on the main port. The lines the
service wrote about places lost at a full port are counted.
The bench runs in a network namespace of its own (it starts itself again under `unshare --net`):
its loopback interface holds the household's address, the strangers' (100.64.0.0/10 and
198.18.0.0/15, outside the household's network) and the other attacks' loopback ones (127.0.x.y),
with the per-address limits laid on loopback (KOVA_ADDRESS_LIMITS at the figures other addresses
get). Many addresses of one IPv6 /64 are left to the tests.

Usage: bench/http/all_at_once.py [--short] [--seconds N] [--service PATH]   (as root)
  --short: a tenth of the sockets, a short warm-up and memory read 10 s after rather than a
           minute, done in under a minute (for CI).
  --seconds: how long the floods run before the household starts (20 unless --short).
Needs: python3, a built kova-service (KOVA_BUILD_DIR selects the build, default build/).
"""
import multiprocessing
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flood_memory as fm  # noqa: E402

HOUSEHOLD = "10.77.0.2"
FRESH_STRANGERS = 2000
FRESH_PER_SECOND = 48
DOWNLOAD_BYTES = 40 * 1000 * 1000
# The floods stand for other machines: here they run below the service's priority, so that
# their own work (a client's side of every handshake and reconnection) does not take the
# processor from the service as no machine outside could.
FLOOD_NICENESS = int(os.environ.get("KOVA_FLOOD_NICENESS", "10"))


def listing_stranger(n, _addresses):
    """The n-th stranger asking for listings: one address in each of 64 /16s, then a second."""
    return f"100.{64 + n % 64}.{n // 64}.1"


def fresh_stranger(n):
    return f"198.18.{n // 250}.{1 + n % 250}"


def in_own_network_namespace():
    """Starts this bench again in a network namespace of its own whose loopback holds every
    address it uses; returns in that run, never in the first."""
    if os.environ.get("KOVA_BENCH_NETNS") == "1":
        return
    os.execvpe("unshare", ["unshare", "--net", sys.executable, *sys.argv], dict(os.environ, KOVA_BENCH_NETNS="1"))


def add_addresses():
    lines = ["link set lo up", f"addr add {HOUSEHOLD}/32 dev lo"]
    lines += [f"addr add {listing_stranger(n, 0)}/32 dev lo" for n in range(128)]
    lines += [f"addr add {fresh_stranger(n)}/32 dev lo" for n in range(FRESH_STRANGERS)]
    subprocess.run(["ip", "-batch", "-"], input="\n".join(lines) + "\n", text=True, check=True)


def fresh_strangers(port, seconds):
    """FRESH_PER_SECOND silent TLS connections a second, each from a new address, held open until
    the end (or until the service closes them); returns how many handshakes succeeded."""
    held, lock, end, n = [], threading.Lock(), time.monotonic() + seconds, 0

    def one(source):  # each on a thread of its own: a handshake that waits holds up no other
        try:
            raw = socket.create_connection(("127.0.0.1", port), 8, source_address=(source, 0))
            c = fm.tls_context().wrap_socket(raw)
            with lock:
                held.append(c)
        except OSError:
            pass

    while time.monotonic() < end and n < FRESH_STRANGERS:
        due = time.monotonic() + 1 / FRESH_PER_SECOND
        threading.Thread(target=one, args=(fresh_stranger(n),), daemon=True).start()
        n += 1
        time.sleep(max(0.0, due - time.monotonic()))
    time.sleep(max(0.0, end - time.monotonic()))
    with lock:
        for c in held:
            c.close()
        return len(held)


def download_whole(port, path):
    """A guest's download at some 12 MB a second from the household's address: "whole", or what
    came instead (a status, "cut at N MB", or the error and the phase it came in)."""
    got_bytes, phase = 0, "connect"
    try:
        with socket.create_connection(("127.0.0.1", port), 8, source_address=(HOUSEHOLD, 0)) as raw:
            phase = "handshake"
            c = fm.tls_context().wrap_socket(raw)
            phase = "head"
            c.settimeout(8)
            c.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: b\r\n\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                got = c.recv(65536)
                if not got:
                    return "closed before the head"
                answer += got
            head, body = answer.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 200"):
                return head[9:12].decode(errors="replace")
            got_bytes, phase = len(body), "body"
            while got_bytes < DOWNLOAD_BYTES:
                got = c.recv(65536)
                if not got:
                    return f"cut at {got_bytes / 1e6:.1f} MB"
                got_bytes += len(got)
                time.sleep(0.005)
            return "whole" if got_bytes == DOWNLOAD_BYTES else f"{got_bytes} bytes"
    except socket.timeout:
        return f"timeout in the {phase}" + (f" at {got_bytes / 1e6:.1f} MB" if phase == "body" else "")
    except OSError as error:
        return f"{error.__class__.__name__} in the {phase}" + (f" at {got_bytes / 1e6:.1f} MB" if phase == "body" else "")


def two_downloads_at_once(port, stop):
    """Two downloads at once, again and again until `stop`; returns what each came to, in turn."""
    outcomes = []

    def one(path):
        outcomes.append(download_whole(port, path))

    while not stop.is_set():
        pair = [threading.Thread(target=one, args=(p,)) for p in (b"/dav/public/big-1.bin", b"/dav/public/big-2.bin")]
        for t in pair:
            t.start()
        for t in pair:
            t.join()
    return outcomes


def client_hello():
    """The first flight of a TLS client, as bytes: what it sends before it hears anything."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = fm.tls_context().wrap_bio(incoming, outgoing, server_side=False)
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def slow_reader_stranger(n, _addresses):
    """The n-th slow reader from outside: six addresses, one in each of six /16s."""
    return f"100.{64 + n % 6}.0.1"


def slow_reader_relayed(n, _addresses):
    """The n-th slow reader through the relay client: its tunnel's address, then 150 phones'."""
    return "127.0.0.2" if n % 151 == 0 else f"127.2.{1 + n % 151}.{1 + n % 7}"


def outcome(port, request, source=HOUSEHOLD, tls=True):
    """`request` on a new connection (TLS with `tls`) from `source`: its status line's code
    ("200"), or what happened instead ("closed", "timeout", "refused")."""
    try:
        with socket.create_connection(("127.0.0.1", port), 8, source_address=(source, 0)) as raw:
            c = fm.tls_context().wrap_socket(raw) if tls else raw
            c.settimeout(8)
            c.sendall(request)
            answer = b""
            while len(answer) < 12:
                got = c.recv(64)
                if not got:
                    return "closed"
                answer += got
            return answer[9:12].decode(errors="replace")
    except socket.timeout:
        return "timeout"
    except OSError:
        return "refused"


def storage_root(work):
    """The storage root the service made under `work`: the folder holding its public share."""
    for folder, subfolders, _ in os.walk(work):
        if "public" in subfolders and "homes" in subfolders:
            return folder
    sys.exit(f"no storage root under {work}")


def make_flat_folder(folder, files):
    os.makedirs(folder, exist_ok=True)
    for i in range(files):
        open(os.path.join(folder, f"holiday-{i:06d}-" + "p" * 100 + ".jpg"), "w").close()


def household(asks, requests=40, every=0.25):
    """Each of `asks` (name, port, request[, source, tls]) `requests` times, `every` seconds
    apart, all ports at once; returns {name: answered 2xx} and {name: what came instead, in turn}."""
    answered = {ask[0]: 0 for ask in asks}
    missed = {ask[0]: [] for ask in asks}

    def run(name, port, request, source=HOUSEHOLD, tls=True):
        start = time.monotonic()
        for i in range(requests):
            due = start + i * every
            time.sleep(max(0.0, due - time.monotonic()))
            got = outcome(port, request, source, tls)
            if got.startswith("2"):
                answered[name] += 1
            else:
                missed[name].append(got)

    threads = [threading.Thread(target=run, args=ask) for ask in asks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answered, missed


class FloodProcesses:
    """Drives each flood from processes of its own (one Python process cannot drive them all, its
    interpreter running one thread at a time), each process a part of the flood's sockets; counts,
    while they run, how many of each flood's connections are open at once."""

    def __init__(self, floods):
        self.floods = floods
        self.slots = {name: [] for name, _ in floods}
        self.most = {name: 0 for name, _ in floods}
        self.results = {name: [] for name, _ in floods}

    def __enter__(self):
        context = multiprocessing.get_context("fork")
        total = sum(parts for _, (_, parts, _) in self.floods)
        self.open = context.Array("i", total, lock=False)
        self.tried = context.Array("i", total, lock=False)
        self.queue = context.Queue()
        self.processes = []
        slot = 0
        for name, (_, parts, run) in self.floods:
            for j in range(parts):
                self.slots[name].append(slot)
                process = context.Process(target=self.drive, args=(name, run, (j, parts), slot), daemon=True)
                process.start()
                self.processes.append(process)
                slot += 1
        self.running = True
        self.counter = threading.Thread(target=self.count, daemon=True)
        self.counter.start()
        return self

    def drive(self, name, run, part, slot):
        os.nice(FLOOD_NICENESS)

        def tally(held, tried):
            self.open[slot], self.tried[slot] = held, tried
        try:
            result = run(part, tally)
        except Exception as error:  # one flood's failure is a figure, not the end
            result = f"failed: {error}"
        self.queue.put((name, result))

    def count(self):
        while self.running:
            for name, slots in self.slots.items():
                self.most[name] = max(self.most[name], sum(self.open[i] for i in slots))
            time.sleep(0.1)

    def __exit__(self, *exc):
        for _ in self.processes:
            name, result = self.queue.get()
            self.results[name].append(result)
        for process in self.processes:
            process.join()
        self.running = False
        self.counter.join()

    def summary(self, name, target, parts):
        """What the flood `name` did against its size `target`."""
        results = self.results[name]
        failed = [r for r in results if isinstance(r, str)]
        if failed:
            return failed[0]
        if all(isinstance(r, tuple) for r in results):
            made, tried = sum(r[2] for r in results), sum(self.tried[i] for i in self.slots[name])
            return (f"at most {self.most[name]} of {target} open at once; {made} made of {tried} begun"
                    f" ({parts} process{'es' if parts > 1 else ''})")
        if all(isinstance(r, list) for r in results):
            statuses = [x for r in results for x in r]
            return (f"{sum(1 for x in statuses if x != -1)} of {target} connected, answers "
                    + " ".join(f"{x}x{statuses.count(x)}" for x in sorted(set(statuses))))
        return f"{sum(results)} handshakes held of {target} started, one from each new address"


def main():
    in_own_network_namespace()
    add_addresses()
    args = fm.bench_arguments()
    short = args.short
    scale = 10 if short else 1
    warm_up = args.seconds or (4 if short else 20)
    flood_seconds = warm_up + 15  # the household's 10 s and some slack
    port, lan_port, dav_port = fm.free_port(), fm.free_port(), fm.free_port()

    prepare = fm.three_listeners(port, lan_port, dav_port)

    def n(count):
        return max(1, count // scale)

    hello = client_hello()
    sign_in = fm.json.dumps({"username": "admin", "password": "maple735"}).encode()
    sign_in_request = (b"POST /api/auth/login HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
                       b"Content-Length: " + str(len(sign_in)).encode() + b"\r\n\r\n" + sign_in)
    expecting = (b"POST /api/auth/login HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
                 b"Expect: 100-continue\r\nContent-Length: 60\r\n\r\n")
    crawling = (b"POST /api/auth/login HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
                b"Content-Length: 60000\r\n\r\n{\"username\":\"")

    work = []

    def prepare_and_note(folder):
        work.append(folder)
        return prepare(folder)

    with fm.running_service(args.service, prepare_and_note) as service:
        make_flat_folder(os.path.join(storage_root(work[0]), "public", "flat"), n(100000) if short else 100000)
        for name in ("big-1.bin", "big-2.bin"):
            with open(os.path.join(storage_root(work[0]), "public", name), "wb") as f:
                f.write(b"d" * DOWNLOAD_BYTES)
        rss = fm.Rss(service.pid)
        time.sleep(1)
        before = rss.now()

        def mkdir():
            return (b"POST /api/files/mkdir HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
                    b"Authorization: Bearer " + fm.admin_token(port, True).encode() + b"\r\nContent-Length: "
                    + str(((256 << 20) - 1) // 9).encode() + b"\r\n\r\n" + b" " * 6000)

        def upload():
            return (b"POST /api/files/upload?path=/home/flood.bin HTTP/1.1\r\nHost: nas\r\n"
                    b"Content-Type: application/octet-stream\r\nAuthorization: Bearer " + fm.admin_token(port, True).encode()
                    + b"\r\nContent-Length: 1000000000\r\n\r\n" + b"u" * 6000)

        bodies, uploads = mkdir(), upload()
        slow_head = b"GET / HTTP/1.1\r\nHost: nas\r\n"
        pipelined = b"GET /bench/style.css HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n" * 3000
        with open(os.path.join(work[0], "web", "bench", "style.css"), "w") as f:
            f.write("s" * 65536)
        flat_listing = (b"PROPFIND /dav/public/flat/ HTTP/1.1\r\nHost: nas\r\nDepth: infinity\r\n"
                        b"Content-Length: 0\r\n\r\n")
        s = flood_seconds

        def trickle(p, addresses, sockets, head, piece, every, tls=False, **more):
            """A flood of trickling_bodies, shared among processes enough to drive all its sockets."""
            parts = min(12, -(-sockets // 200)) if tls else min(4, -(-sockets // 1000))
            return (sockets, parts, lambda part, tally: fm.trickling_bodies(
                p, addresses, sockets, head, piece, every, s, None, tls, part=part, tally=tally, **more))

        def once(sockets, run):
            """A flood driven by one process of its own (its connections are made once, or on threads)."""
            return (sockets, 1, lambda part, tally: run())

        floods = [
            ("webdav-unauthenticated-puts", once(n(32), lambda: fm.big_puts(dav_port, n(32), 60 << 20, None, s))),
            ("webdav-puts", once(n(32), lambda: fm.big_puts(dav_port, n(32), 60 << 20, fm.ADMIN, s))),
            ("lan-slow-heads", trickle(lan_port, 1, n(5000), slow_head, b"X-Slow: 1\r\n", 1.0)),
            ("tls-slow-heads", trickle(port, 1, n(2000), slow_head, b"X-Slow: 1\r\n", 1.0, True)),
        ] + [
            (f"sign-in-{k}-{where}", trickle(p, k, n(300), fm.SIGN_IN_HEAD, b" " * 30, 0.1, tls))
            for k in (6, 300) for where, p, tls in (("main", port, True), ("lan", lan_port, False))
        ] + [
            (f"idle-keepalive-{k}-{where}", trickle(p, k, n(400), fm.KEPT_ALIVE_HEALTH, b"", 1.0, tls))
            for k, where, p, tls in ((6, "main", port, True), (40, "main", port, True), (300, "lan", lan_port, False))
        ] + [
            ("account-bodies-main", trickle(port, 1, 9, bodies, b" " * 30, 0.1, True)),
            ("account-bodies-lan", trickle(lan_port, 1, 9, bodies, b" " * 30, 0.1)),
            ("account-uploads-7-main", trickle(port, 7, n(300), uploads, b"u" * 30, 0.1, True)),
            ("stalled-handshakes-main", trickle(port, n(300), n(300), hello, b"", 1.0)),
            ("stalled-handshakes-webdav", trickle(dav_port, n(300), n(300), hello, b"", 1.0)),
            ("idle-keepalive-300x20-main", trickle(port, n(300), n(300) * 20, fm.KEPT_ALIVE_HEALTH, b"", 1.0, True)),
            ("expect-continue-sign-in", trickle(port, n(200), n(200), expecting, b"", 1.0, True)),
            ("slow-json-sign-in", trickle(port, n(100), n(100), crawling, b"x", 1.0, True)),
            ("trickled-handshakes-main", trickle(port, n(1100), n(1100), hello[:5], b"\x01", 0.5)),
            ("abandoned-listings-webdav", trickle(dav_port, 128, n(128), flat_listing, b"", 1.0, True, reads=1024,
                                                  address=listing_stranger)),
            ("fresh-strangers-webdav", once(min(FRESH_STRANGERS, FRESH_PER_SECOND * s), lambda: fresh_strangers(dav_port, s))),
            ("slow-readers-strangers-main", trickle(port, 6, n(258), pipelined, b"", 1.0, True, reads=1024,
                                                    address=slow_reader_stranger)),
            ("slow-readers-relayed-main", trickle(port, 151, n(300), pipelined, b"", 1.0, True, reads=1024,
                                                  address=slow_reader_relayed)),
        ]

        with rss, FloodProcesses(floods) as driven:
            time.sleep(warm_up)
            stop_downloads = threading.Event()
            downloads = {}
            downloader = threading.Thread(
                target=lambda: downloads.update(result=two_downloads_at_once(dav_port, stop_downloads)))
            downloader.start()
            answered, missed = household([("main", port, b"GET /bench/small.txt HTTP/1.1\r\nHost: b\r\n\r\n"),
                                  ("WebDAV", dav_port, b"OPTIONS /dav/public/ HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\n\r\n"),
                                  ("listing", dav_port,
                                   b"PROPFIND /dav/public/ HTTP/1.1\r\nHost: b\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n"),
                                  ("sign-ins", port, sign_in_request),
                                  ("LAN", lan_port, b"GET /bench/small.txt HTTP/1.1\r\nHost: b\r\n\r\n", HOUSEHOLD, False),
                                  ("box main", port, b"GET /bench/small.txt HTTP/1.1\r\nHost: b\r\n\r\n", "127.0.0.1"),
                                  ("phone", port, sign_in_request, "127.2.200.7")])
            stop_downloads.set()
            downloader.join()
        with open(os.path.join(work[0], "kova.log"), errors="replace") as f:
            loss_lines = [line for line in f if " at its limit of " in line]
        settle, later = (4, 10) if short else (12, 60)
        time.sleep(settle)
        after = rss.now()
        time.sleep(later - settle)
        minute_after = rss.now()

    print(f"{len(floods)} floods at once ({'short' if short else 'full'}), household guest from {HOUSEHOLD}, "
          f"40 requests at 4 a second on each port after {warm_up} s:")
    for name, count in answered.items():
        print(f"  {name:10} {count:3} of 40 answered ({count * 6} a minute)"
              + (f"; the rest: {' '.join(missed[name])}" if missed[name] else ""))
    outcomes = downloads.get("result", [])
    whole = outcomes.count("whole")
    print(f"  {'downloads':10} {whole:3} of {len(outcomes)} whole (two public files of 40 MB at once, again and again)"
          + (f"; the rest: {', '.join(o for o in outcomes if o != 'whole')}" if whole < len(outcomes) else ""))
    print(f"  {len(loss_lines)} log lines of places lost at a full port"
          + (f", the last: {loss_lines[-1].strip()}" if loss_lines else ""))
    print(f"service RSS MiB: before {before:.1f}, peak {rss.peak:.1f}, after {after:.1f}, "
          f"{'a minute' if later == 60 else f'{later} s'} after the floods {minute_after:.1f}")
    print("floods, each driven by processes of its own: the most connections open at once against the "
          "flood's size, and connections made (open, over TLS through the handshake) of those begun, "
          "reconnections too")
    for name, (target, parts, _) in floods:
        print(f"  {name:28} {driven.summary(name, target, parts)}")

if __name__ == "__main__":
    main()
