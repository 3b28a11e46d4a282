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

The service runs with the per-address limits laid on loopback (KOVA_ADDRESS_LIMITS, at the
figures other addresses get), since every socket here comes from one machine.

Usage: bench/webdav/flood_answers.py [--short] [--service PATH]
  --short: 1 and 40 addresses, 10 s each (for CI); otherwise 1, 6, 40 and 300 addresses, 60 s each.
Needs: python3, a built kova-service (KOVA_BUILD_DIR selects the build, default build/).
"""
import os
import socket
import sys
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


def big_bodies(port, count, body_bytes, seconds):
    """`count` PROPFIND, PROPPATCH and LOCK requests that send their bodies as fast as they go;
    returns the statuses answered."""
    methods = ("PROPFIND", "PROPPATCH", "LOCK")
    heads = [f"{methods[i % 3]} /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: {body_bytes}\r\n"
             for i in range(count)]
    return send_bodies(port, heads, body_bytes, seconds, tls=False)


def main():
    args = bench_arguments()
    counts, seconds = ((1, 40), 10) if args.short else ((1, 6, 40, 300), 60)
    port, dav_port = free_port(), free_port()

    def prepare(work):
        storage = os.path.join(work, "storage")
        os.makedirs(os.path.join(storage, "public"))
        return ({"bindAddress": "127.0.0.1", "httpPort": port, "httpLanPort": 0, "storageRoot": storage,
                 "tls": {"enabled": False}, "webdav": {"port": dav_port, "forceHttps": False}},
                ((dav_port, "WebDAV"),), ())

    with running_service(args.service, prepare) as service:
        if client_status(dav_port) != 207:
            sys.exit("the client's PROPFIND is not answered 207 without an attack")
        print(f"{'trickling PROPFIND bodies':30} {'client answers':>15} {'per minute':>11}  attack connections opened")
        for addresses in counts:
            answered, asked, made = trickle(dav_port, addresses, seconds)
            print(f"{'from %d address%s' % (addresses, '' if addresses == 1 else 'es'):30} "
                  f"{'%d of %d' % (answered, asked):>15} {answered * 60.0 / seconds:11.0f}  {made}")
            time.sleep(2)  # the refused attack's last sockets go

        rss = Rss(service.pid)
        before = rss.now()
        with rss:
            statuses = big_bodies(dav_port, 31, 30 << 20, 60)
        summary = " ".join(f"{s}x{statuses.count(s)}" for s in sorted(set(statuses)))
        print(f"31 XML bodies of 30 MiB: RSS {before:.1f} MiB before, {rss.peak:.1f} MiB at the peak; answers {summary}")


if __name__ == "__main__":
    main()
