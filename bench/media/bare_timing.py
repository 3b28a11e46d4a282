#!/usr/bin/env python3
"""Times bare ffmpeg: bare_timing.py WORKDIR -- ARGS...; prints "<first segment> <end>" in seconds."""
import os
import subprocess
import sys
import time

workdir, args = sys.argv[1], sys.argv[3:]
start = time.monotonic()
process = subprocess.Popen(args, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL)
first = None
playlist = os.path.join(workdir, 'part.m3u8')
while process.poll() is None:
    if first is None and os.path.exists(playlist):
        with open(playlist) as f:
            if any(line.startswith('seg') for line in f):
                first = time.monotonic()
    time.sleep(0.05)
end = time.monotonic()
if process.returncode != 0:
    sys.exit(f'ffmpeg failed with exit code {process.returncode}')
print(f'{(first or end) - start:.3f} {end - start:.3f}')
