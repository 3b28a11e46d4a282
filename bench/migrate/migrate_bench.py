"""Times a storage-root move through the settings API against `cp -a` of the same tree."""
import argparse
import json
import os
import random
import shutil
import socket
import subprocess
import signal
import sys
import tempfile
import time
import urllib.request

ADMIN = ("admin", "maple735")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_tree(root, files, total_bytes):
    """`files` files of varied sizes adding up to `total_bytes`, 100 to a folder, a few hidden."""
    rng = random.Random(7)
    weights = [rng.lognormvariate(0, 1.2) for _ in range(files)]
    scale = total_bytes / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    sizes[-1] += total_bytes - sum(sizes)
    block = os.urandom(1 << 20)
    for index, size in enumerate(sizes):
        folder = os.path.join(root, "public", "set%03d" % (index // 1000), "part%02d" % (index // 100 % 10))
        os.makedirs(folder, exist_ok=True)
        name = (".f%05d" if index % 50 == 0 else "f%05d.bin") % index
        with open(os.path.join(folder, name), "wb") as out:
            left = size
            offset = index % 4096
            while left > 0:
                chunk = block[offset:offset + min(left, len(block) - offset)]
                out.write(chunk)
                left -= len(chunk)
                offset = 0


def call(port, method, path, body=None, token=None, timeout=3600):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, json.loads(reply.read() or b"{}")
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"{}")


def timed(action):
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    action()
    elapsed = time.monotonic() - start
    subprocess.run(["sync"], check=True)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--bytes", type=int, default=2 << 30)
    options = parser.parse_args()
    # Stopped (a time limit, Ctrl+C from a script): the servers stop and the work folder goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    drive = tempfile.mkdtemp(prefix="kova-migrate-bench-")
    service = None
    try:
        data = os.path.join(drive, "data")
        old_root = os.path.join(drive, "old")
        os.makedirs(data)
        print("making %d files, %d bytes ..." % (options.files, options.bytes), flush=True)
        make_tree(old_root, options.files, options.bytes)

        port = free_port()
        with open(os.path.join(data, "lumo.json"), "w") as config:
            json.dump({"httpPort": port, "httpLanPort": 0, "storageRoot": old_root, "tls": {"enabled": False},
                       "webdav": {"enabled": False, "port": 0}}, config)
        env = dict(os.environ, KOVA_SYSTEM_DRIVE=drive)
        service = subprocess.Popen([options.service, "--console", "--data-root", data], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                if call(port, "GET", "/api/health", timeout=2)[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        status, login = call(port, "POST", "/api/auth/login", {"username": ADMIN[0], "password": ADMIN[1]})
        token = login.get("token")
        if status != 200 or not token:
            sys.exit("login failed: %s %s" % (status, login))

        copy_times = []
        copy_times.append(timed(lambda: subprocess.run(["cp", "-a", old_root, os.path.join(drive, "cp1")], check=True)))
        shutil.rmtree(os.path.join(drive, "cp1"))
        answer = {}

        def move():
            status, reply = call(port, "PATCH", "/api/settings",
                                 {"storageRoot": os.path.join(drive, "new"), "confirmStorageMigrate": True}, token)
            answer.update(reply, status=status)

        move_time = timed(move)
        report = answer.get("storageMigrate", {})
        if answer.get("status") != 200 or report.get("status") != "migrated":
            sys.exit("move failed: %s" % answer)
        copy_times.append(timed(lambda: subprocess.run(["cp", "-a", old_root, os.path.join(drive, "cp2")], check=True)))

        copy_time = sum(copy_times) / len(copy_times)
        print("files copied by the move: %d" % report.get("filesCopied", 0))
        print("move through PATCH /api/settings: %.2f s" % move_time)
        print("cp -a (mean of %s): %.2f s" % (", ".join("%.2f" % t for t in copy_times), copy_time))
        print("ratio move / cp -a: %.2f (target <= 1.10)" % (move_time / copy_time))
    finally:
        if service:
            service.terminate()
            try:
                service.wait(20)
            except subprocess.TimeoutExpired:
                service.kill()
        shutil.rmtree(drive, ignore_errors=True)


if __name__ == "__main__":
    main()
