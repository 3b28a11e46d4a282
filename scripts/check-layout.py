#!/usr/bin/env python3
"""Checks the include rules between the source folders and names every file that breaks one.

Floors, from the ground up: platform/, common/, the server subsystems, server/api,
server/app (the composition root). The programs beside the server (console/, tools/,
relay/) stand on common/ and platform/.

  check-layout.py           check the rules; exit 1 and name the files that break one
  check-layout.py --counts  print how often each folder includes each other folder
"""
import os
import re
import sys
from collections import Counter

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_ROOTS = ["platform", "common", "server", "relay", "console", "tools"]
SUBSYSTEMS = ["accounts", "storage", "http", "sharing", "media", "photos", "net"]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
QT_SOCKET = re.compile(r"\bQ(Ssl|Tcp|Abstract)Socket\b")


def folder_of(path):
    """The folder a file or include path belongs to: 'server/http', 'common', 'console', ..."""
    parts = path.split("/")
    if parts[0] in ("server", "relay", "tools") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def source_files():
    for root in SOURCE_ROOTS:
        for dirpath, _, names in os.walk(os.path.join(TOP, root)):
            for name in names:
                if name.endswith((".h", ".cpp")):
                    full = os.path.join(dirpath, name)
                    yield os.path.relpath(full, TOP)


def includes(path):
    with open(os.path.join(TOP, path), encoding="utf-8", errors="replace") as f:
        for line in f:
            m = INCLUDE.match(line)
            if m:
                yield m.group(1)


def own_includes(path):
    """Includes of this project's files, as folder names."""
    for inc in includes(path):
        if inc.split("/")[0] in SOURCE_ROOTS and "/" in inc:
            yield inc, folder_of(inc)


def broken_rules(path):
    here = folder_of(path)
    problems = []
    for inc, there in own_includes(path):
        if here == "platform" and there != "platform":
            problems.append("platform/ includes only platform/: " + inc)
        elif here == "common" and there not in ("common", "platform"):
            problems.append("common/ includes only common/ and platform/: " + inc)
        elif here in ["server/" + s for s in SUBSYSTEMS] and there == "server/app":
            problems.append("a subsystem never includes the composition root: " + inc)
        elif here in ("console", "tools/repair", "tools/userprune", "relay/tunnel", "relay/direct") \
                and there in ("server/app", "server/api"):
            problems.append("programs beside the server share code through common/: " + inc)
    if here == "server/api":
        with open(os.path.join(TOP, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if QT_SOCKET.search(line):
                    problems.append("server/api reaches connections only through server/http's "
                                    "streamed-body interface (line %d)" % number)
    return problems


def main():
    files = sorted(source_files())
    if "--counts" in sys.argv:
        counts = Counter()
        for path in files:
            here = folder_of(path)
            for _, there in own_includes(path):
                if there != here:
                    counts[(here, there)] += 1
        for (here, there), n in sorted(counts.items()):
            print("%-18s -> %-18s %4d" % (here, there, n))
        return 0
    failures = 0
    for path in files:
        for problem in broken_rules(path):
            print("%s: %s" % (path, problem))
            failures += 1
    if failures:
        print("%d include rule(s) broken" % failures)
        return 1
    print("include rules hold in %d files" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
