#!/usr/bin/env python3
"""A normal WebDAV client under trickling XML bodies, and kova-service's memory under large ones.

  trickle from N addresses  40 sockets (two an address for more than 20) from N loopback
                            addresses (127.0.x.y) that each announce a
                            PROPFIND body of 100,000 bytes to the guest-readable share, send 6,000
                            bytes of it at once, then 300 bytes a second, and reconnect at once
                            whenever they are closed; meanwhile a client on 127.0.0.2 sends
                            PROPFIND Depth 0 four times a second, each on a new connection
  big XML bodies            31 PROPFIND, PROPPATCH and LOCK requests announcing 30 MiB each,
                            sent as fast as they go (peak resident memory)
  crawling downloads        40 guest GETs of a 100 MB file from N addresses (2: one device's
                            two addresses), each read at 1 KiB a second through a 4 KiB receive
                            buffer, with the client as above
  one account's slow PUTs   40 PUTs by alice announcing 100,000 bytes, 6,000 at once and then
                            300 bytes a second, from N addresses, with the client as above
  refused bodies            400 connections from N addresses, each announcing a PROPFIND body
                            of 1 MB (refused 413 from the head), sending 1 KiB of it every 50 ms
                            without reading the answer, and reconnecting when cut off, with the
                            client as above
  huge heads                32 guest PROPFINDs from two addresses, each sending a head of
                            60 MiB as fast as it goes (peak resident memory)
  large listings            slow readers of PROPFIND Depth: infinity on a folder of 100,000
                            files (20,000 with --short), each answer tens of MB: 8 addresses x
                            16 guest connections, then alice's 16 from 8 addresses, each read at
                            1 KiB a second through a 4 KiB receive buffer, with the client as
                            above (peak resident memory)

The service runs with the per-address limits laid on loopback (KOVA_ADDRESS_LIMITS, at the
figures other addresses get), since every socket here comes from one machine.

Usage: bench/webdav/flood_answers.py [--short] [--service PATH] [--only NAME...]
  --short: 1 and 40 addresses (2 for downloads), 10 s each, heads of 8 MiB (for CI); otherwise
  1, 6, 40 and 300 addresses (1, 2 and 40 for downloads, 1, 6 and 40 for the others), 60 s each.
  --only: run just the attacks whose names start so ("trickle", "big", "crawl", "account",
  "refused", "heads", "listings").
Needs: python3, a built kova-service (KOVA_BUILD_DIR selects the build, default build/).
"""
import base64
import os
import socket
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "bench", "http"))
from flood_memory import Rss, bench_arguments, free_port, running_service, send_bodies, trickling_bodies  # noqa: E402

XML = b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
CLIENT_REQUEST = (b"PROPFIND /dav/public/ HTTP/1.1\r\nHost: nas\r\nDepth: 0\r\nContent-Type: application/xml\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(XML), XML))
TRICKLE_HEAD = b"PROPFIND /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: 100000\r\n\r\n" + b" " * 6000
TRICKLE_EVERY = 0.04  # 12 bytes each time: 300 bytes a second
SOCKETS = 40  # more than the listener's 32 places; with many addresses, two from each


def client_status(port):
    """The status of one PROPFIND on a new connection from 127.0.0.2; 0 without an answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), 4, source_address=("127.0.0.2", 0)) as c:
            c.settimeout(4)
            c.sendall(CLIENT_REQUEST)
            answer = c.recv(64)
            return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        return 0


def trickle(port, addresses, seconds):
    """The attack from `addresses` loopback addresses while the client asks four times a second.
    Returns (client answers, client requests, attack connections made)."""
    return trickling_bodies(port, addresses, max(SOCKETS, 2 * addresses), TRICKLE_HEAD, b" " * 12, TRICKLE_EVERY,
                            seconds, lambda: client_status(port) == 207)


def attack(port, addresses, sockets, head, piece, every, seconds, reads=None):
    """Like `trickle`, with what each attacking socket sends and reads given."""
    return trickling_bodies(port, addresses, sockets, head, piece, every, seconds, lambda: client_status(port) == 207,
                            reads=reads)


ALICE = b"Basic " + base64.b64encode(b"alice:wonder-42")
DOWNLOAD_HEAD = b"GET /dav/public/big.bin HTTP/1.1\r\nHost: nas\r\n\r\n"
ACCOUNT_PUT_HEAD = (b"PUT /dav/homes/slow.bin HTTP/1.1\r\nHost: nas\r\nAuthorization: " + ALICE +
                    b"\r\nContent-Length: 100000\r\n\r\n" + b" " * 6000)
REFUSED_HEAD = b"PROPFIND /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: 1000000\r\n\r\n"
LISTING_HEAD = b"PROPFIND /dav/public/flat/ HTTP/1.1\r\nHost: nas\r\nDepth: infinity\r\n\r\n"
ACCOUNT_LISTING_HEAD = (b"PROPFIND /dav/public/flat/ HTTP/1.1\r\nHost: nas\r\nDepth: infinity\r\nAuthorization: " + ALICE +
                        b"\r\n\r\n")


def huge_heads(port, count, head_bytes, seconds):
    """`count` guest PROPFINDs from 127.0.0.3 and 127.0.0.4, each sending a head of `head_bytes`
    (one long header line, then its end) as fast as it goes; returns the statuses answered."""
    statuses = []
    line = b"X-Pad: " + b"p" * 65536

    def one(i):
        answer = b""
        try:
            with socket.create_connection(("127.0.0.1", port), 10, source_address=(f"127.0.0.{3 + i % 2}", 0)) as s:
                end, sent = time.time() + seconds, 0
                try:
                    s.sendall(b"PROPFIND /dav/public/ HTTP/1.1\r\nHost: nas\r\nX-Pad: ")
                    while sent < head_bytes and time.time() < end:
                        s.sendall(line[:min(len(line), head_bytes - sent)])
                        sent += len(line)
                    s.sendall(b"\r\n\r\n")
                except OSError:
                    pass  # refused before the head was all sent: its answer may be in
                s.settimeout(max(1.0, end - time.time()))
                answer = s.recv(64)
        except OSError:
            pass
        statuses.append(int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else 0)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def big_bodies(port, count, body_bytes, seconds):
    """`count` PROPFIND, PROPPATCH and LOCK requests that send their bodies as fast as they go;
    returns the statuses answered."""
    methods = ("PROPFIND", "PROPPATCH", "LOCK")
    heads = [f"{methods[i % 3]} /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: {body_bytes}\r\n"
             for i in range(count)]
    return send_bodies(port, heads, body_bytes, seconds, tls=False)


def main():
    args = bench_arguments()
    short = args.short
    counts, seconds = ((1, 40), 10) if short else ((1, 6, 40, 300), 60)
    few = (1, 40) if short else (1, 6, 40)
    devices = (2,) if short else (1, 2, 40)
    head_bytes = (8 << 20) if short else (60 << 20)
    listed_files = 20000 if short else 100000
    port, dav_port = free_port(), free_port()

    def wanted(name):
        return not args.only or any(name.startswith(prefix) for prefix in args.only)

    alice = {}

    def alice_made():
        if "ok" not in alice:
            alice["ok"] = create_alice(port)
        return alice["ok"]

    def prepare(work):
        storage = os.path.join(work, "storage")
        os.makedirs(os.path.join(storage, "public"))
        with open(os.path.join(storage, "public", "big.bin"), "wb") as f:
            f.truncate(100 * 1000 * 1000)
        if wanted("listings"):
            flat = os.path.join(storage, "public", "flat")
            os.makedirs(flat)
            for i in range(listed_files):
                open(os.path.join(flat, "holiday-%06d-%s.jpg" % (i, "p" * 100)), "wb").close()
        return ({"bindAddress": "127.0.0.1", "httpPort": port, "httpLanPort": 0, "storageRoot": storage,
                 "tls": {"enabled": False}, "webdav": {"port": dav_port, "forceHttps": False}},
                ((dav_port, "WebDAV"), (port, "HTTP")), ())

    def answers(what, results):
        print(f"{what}")
        for addresses, (answered, asked, made) in results:
            print(f"  {'from %d address%s' % (addresses, '' if addresses == 1 else 'es'):28} "
                  f"{'%d of %d' % (answered, asked):>15} {answered * 60.0 / seconds:11.0f}  {made}")

    def each(addresses_list, run):
        results = []
        for addresses in addresses_list:
            results.append((addresses, run(addresses)))
            time.sleep(3)  # the refused attack's last sockets go
        return results

    with running_service(args.service, prepare) as service:
        if client_status(dav_port) != 207:
            sys.exit("the client's PROPFIND is not answered 207 without an attack")
        print(f"{'household PROPFIND under':30} {'client answers':>15} {'per minute':>11}  attack connections opened")
        if wanted("trickle"):
            answers("trickling PROPFIND bodies", each(counts, lambda n: trickle(dav_port, n, seconds)))
        if wanted("crawl"):
            answers("crawling guest downloads (40)",
                    each(devices, lambda n: attack(dav_port, n, 40, DOWNLOAD_HEAD, b"", 1.0, seconds, reads=1024)))
        if wanted("account"):
            if alice_made():
                answers("alice's slow PUTs (40)",
                        each(few, lambda n: attack(dav_port, n, 40, ACCOUNT_PUT_HEAD, b" " * 12, TRICKLE_EVERY, seconds)))
            else:
                print("alice's slow PUTs: alice could not be made")
        if wanted("refused"):
            answers("refused 1 MB bodies (400)",
                    each(few, lambda n: attack(dav_port, n, 400, REFUSED_HEAD, b" " * 1024, 0.05, seconds, reads=0)))

        rss = Rss(service.pid)
        if wanted("big"):
            before = rss.now()
            with rss:
                statuses = big_bodies(dav_port, 31, 30 << 20, 60)
            summary = " ".join(f"{s}x{statuses.count(s)}" for s in sorted(set(statuses)))
            print(f"31 XML bodies of 30 MiB: RSS {before:.1f} MiB before, {rss.peak:.1f} MiB at the peak; answers {summary}")
        if wanted("listings"):
            for what, head, sockets in (("guests' slow listings (8 x 16)", LISTING_HEAD, 128),
                                        ("alice's slow listings (16)", ACCOUNT_LISTING_HEAD, 16)):
                if head is ACCOUNT_LISTING_HEAD and not alice_made():
                    print(f"{what}: alice could not be made")
                    continue
                time.sleep(3)
                before = rss.now()
                with rss:
                    answered, asked, made = attack(dav_port, 8, sockets, head, b"", 1.0, seconds, reads=1024)
                print(f"{what} of {listed_files} files: client {answered} of {asked}; RSS {before:.1f} MiB before, "
                      f"{rss.peak:.1f} MiB at the peak; {made} connections")
        if wanted("heads"):
            time.sleep(3)
            before = rss.now()
            with rss:
                statuses = huge_heads(dav_port, 32, head_bytes, 60)
            summary = " ".join(f"{s}x{statuses.count(s)}" for s in sorted(set(statuses)))
            print(f"32 heads of {head_bytes >> 20} MiB: RSS {before:.1f} MiB before, {rss.peak:.1f} MiB at the peak; "
                  f"answers {summary}")


def create_alice(api_port):
    """Signs the administrator in on the main port and makes alice (kova_users); True when she exists."""
    import json
    import urllib.request

    def call(path, body, token=None):
        request = urllib.request.Request(f"http://127.0.0.1:{api_port}{path}", data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json",
                                                  **({"Authorization": f"Bearer {token}"} if token else {})})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return json.loads(answer.read() or b"{}")
        except OSError:
            return {}

    token = call("/api/auth/login", {"username": "admin", "password": "maple735"}).get("token")
    made = call("/api/users", {"username": "alice", "password": "wonder-42"}, token)
    return bool(token) and made.get("ok", False)


if __name__ == "__main__":
    main()
