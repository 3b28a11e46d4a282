#!/usr/bin/env python3
"""PROPFIND Depth 1 requests per second, a new connection for every request.
Usage: propfind_rate.py <port> <path> <user> <password> <seconds>"""
import base64
import http.client
import sys
import time

port, path, user, password, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
count = 0
size = 0
end = time.monotonic() + seconds
start = time.monotonic()
while time.monotonic() < end:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("PROPFIND", path, headers={"Depth": "1", "Authorization": auth, "Connection": "close"})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    if response.status != 207:
        sys.exit(f"PROPFIND answered {response.status}")
    size = len(body)
    count += 1
elapsed = time.monotonic() - start
print(f"{count / elapsed:.1f} {size}")
