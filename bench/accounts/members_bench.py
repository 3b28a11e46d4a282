"""Makes a household of members through the API and times what grows with them: one more
creation, GET /api/users, and a restart (until the API answers), at a small and at a large
household; prints the figures and how many times the large household's exceed the small one's.
Meanwhile each GET /api/users is timed beside a member's listing of his home, which must not
wait for it."""
import argparse
import os
import shutil
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "migrate"))
from migrate_bench import call  # noqa: E402
from signin_bench import ADMIN, fresh_drive, start, stop  # noqa: E402


def sign_in(port, name, password):
    status, login = call(port, "POST", "/api/auth/login", {"username": name, "password": password})
    if status != 200 or not login.get("token"):
        sys.exit("sign-in of %s failed: %s %s" % (name, status, login))
    return login["token"]


def timed(action):
    began = time.monotonic()
    result = action()
    return time.monotonic() - began, result


def household(service, members):
    """Figures for a household of `members` made through the API."""
    drive, data, port = fresh_drive("kova-members-bench-")
    process = None
    try:
        process, _ = start(service, data, drive, port)
        token = sign_in(port, *ADMIN)
        began = time.monotonic()
        for index in range(members - 1):
            status, reply = call(port, "POST", "/api/users", {"username": "m%04d" % index, "password": "pw-%d" % index},
                                 token)
            if status != 200:
                sys.exit("member %d answered %s %s" % (index, status, reply))
        making = time.monotonic() - began
        creation, (status, _) = timed(lambda: call(port, "POST", "/api/users",
                                                   {"username": "last", "password": "last-pw-1"}, token))
        member = sign_in(port, "last", "last-pw-1")
        listing_times = []

        def lister(stop_at):
            while time.monotonic() < stop_at[0]:
                elapsed, _ = timed(lambda: call(port, "GET", "/api/files/list?path=/home", token=member))
                listing_times.append(elapsed)

        stop_at = [time.monotonic() + 3600]
        thread = threading.Thread(target=lister, args=(stop_at,))
        thread.start()
        listed, (status, users) = timed(lambda: call(port, "GET", "/api/users", token=token))
        stop_at[0] = 0
        thread.join()
        if len(users.get("items", [])) != members + 1:
            sys.exit("GET /api/users gave %d members, not %d" % (len(users.get("items", [])), members + 1))
        stop(process)
        process = None
        process, restart = start(service, data, drive, port)
        return {"making": making, "creation": creation, "list": listed, "restart": restart,
                "slowest listing beside it": max(listing_times or [0.0])}
    finally:
        if process:
            stop(process)
        shutil.rmtree(drive, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--small", type=int, default=50)
    parser.add_argument("--large", type=int, default=500)
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    small = household(options.service, options.small)
    large = household(options.service, options.large)
    ratio = options.large / options.small
    print("members made through the API: %d and %d (%.0f times as many)" % (options.small, options.large, ratio))
    for key in ("making", "creation", "list", "restart", "slowest listing beside it"):
        print("  %-26s %8.3f s  %8.3f s  (x%.1f)" % (key, small[key], large[key], large[key] / max(small[key], 1e-9)))


if __name__ == "__main__":
    main()
