"""Signs one account in again and again from new devices with huge descriptions, and measures
what the device records cost: file sizes, peak memory, listing and restart times."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The loopback client of the storage-root benchmark serves here too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "migrate"))
from migrate_bench import call, free_port  # noqa: E402

ADMIN = ("admin", "maple735")
HUGE = 20000


def start(service, data, drive, port):
    env = dict(os.environ, KOVA_SYSTEM_DRIVE=drive)
    process = subprocess.Popen([service, "--console", "--data-root", data], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    began = time.monotonic()
    for _ in range(1200):
        try:
            if call(port, "GET", "/api/health", timeout=2)[0] == 200:
                return process, time.monotonic() - began
        except OSError:
            pass
        if process.poll() is not None:
            sys.exit("the service ended during its start")
        time.sleep(0.05)
    sys.exit("the service did not answer within 60 s")


def fresh_drive(prefix):
    """A new system drive with a data directory whose settings serve the main port alone, in
    plain HTTP: (drive, data, port)."""
    drive = tempfile.mkdtemp(prefix=prefix)
    data = os.path.join(drive, "data")
    os.makedirs(data)
    port = free_port()
    with open(os.path.join(data, "lumo.json"), "w") as config:
        json.dump({"httpPort": port, "httpLanPort": 0, "tls": {"enabled": False},
                   "webdav": {"enabled": False, "port": 0}}, config)
    return drive, data, port


def stop(process):
    process.terminate()
    try:
        process.wait(60)
    except subprocess.TimeoutExpired:
        process.kill()


def peak_memory_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def size_mib(path):
    return os.path.getsize(path) / (1 << 20) if os.path.exists(path) else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--signins", type=int, default=5000)
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    drive, data, port = fresh_drive("kova-signin-bench-")
    process = None
    try:
        process, _ = start(options.service, data, drive, port)
        status, login = call(port, "POST", "/api/auth/login", {"username": ADMIN[0], "password": ADMIN[1]})
        token = login.get("token")
        if status != 200 or not token:
            sys.exit("admin login failed: %s %s" % (status, login))
        status, reply = call(port, "POST", "/api/users", {"username": "alice", "password": "alice-pw-1"}, token)
        if status != 200:
            sys.exit("cannot add alice: %s %s" % (status, reply))

        began = time.monotonic()
        for index in range(options.signins):
            # Each a device of its own: the names differ from their first characters on.
            text = ("%d-" % index).ljust(HUGE, "x")
            status, reply = call(port, "POST", "/api/auth/login",
                                 {"username": "alice", "password": "alice-pw-1", "terminalName": text,
                                  "platform": text, "accessWay": text})
            if status != 200:
                sys.exit("sign-in %d answered %s %s" % (index, status, reply))
        elapsed = time.monotonic() - began
        listing_began = time.monotonic()
        status, terminals = call(port, "GET", "/api/terminals", token=token)
        listing = time.monotonic() - listing_began
        peak = peak_memory_mib(process.pid)
        stop(process)
        files = os.path.join(data, "terminals.json")
        print("sign-ins: %d in %.1f s (%.0f a minute)" % (options.signins, elapsed, options.signins * 60 / elapsed))
        print("GET /api/terminals: %.3f s for %d items" % (listing, len(terminals.get("items", []))))
        print("terminals.json: %.2f MiB, terminals.json.prev: %.2f MiB" % (size_mib(files), size_mib(files + ".prev")))
        print("service peak memory: %.0f MiB" % peak)
        process, restart = start(options.service, data, drive, port)
        print("restart with those files: %.2f s, peak memory %.0f MiB" % (restart, peak_memory_mib(process.pid)))
    finally:
        if process:
            stop(process)
        shutil.rmtree(drive, ignore_errors=True)


if __name__ == "__main__":
    main()
