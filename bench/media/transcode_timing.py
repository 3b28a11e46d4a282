#!/usr/bin/env python3
"""Times one transcode through the service: transcode_timing.py BASE_URL LOGICAL_PATH QUALITY
Prints "<seconds to a playable play answer> <seconds to ready>" from the POST on."""
import json
import sys
import time
import urllib.parse
import urllib.request

base, path, quality = sys.argv[1], sys.argv[2], sys.argv[3]

def call(method, url, token=None, body=None):
    request = urllib.request.Request(base + url, method=method,
                                     data=json.dumps(body).encode() if body is not None else None)
    request.add_header('Content-Type', 'application/json')
    if token:
        request.add_header('Authorization', 'Bearer ' + token)
    with urllib.request.urlopen(request) as reply:
        return json.load(reply)

token = call('POST', '/api/auth/login', body={'username': 'admin', 'password': 'maple735', 'terminalName': 'bench'})['token']
play = '/api/media/play?' + urllib.parse.urlencode({'path': path, 'quality': quality})
start = time.monotonic()
job = call('POST', '/api/media/transcode', token, {'path': path, 'quality': quality})['id']
first = None
while True:
    if first is None and call('GET', play, token)['url'].startswith('/api/media/hls/'):
        first = time.monotonic()
    status = next(j['status'] for j in call('GET', '/api/media/jobs', token)['items'] if j['id'] == job)
    if status == 'ready':
        break
    if status == 'failed':
        sys.exit('transcode failed')
    time.sleep(0.05)
end = time.monotonic()
print(f'{(first or end) - start:.3f} {end - start:.3f}')
