#!/usr/bin/env python3
"""Python pipelines reading one statement's external links, for comparison
with the kernel. Prints one JSON line like the C++ driver's:
{"rows", "bytes", "seconds", "first_batch_seconds", "minor_faults", "threads", "peak_rss_bytes"}.

Usage: peer_driver.py strong|weak LINKS_JSON_FILE CHUNKS_IN_MEMORY

Both hand chunks out in index order with at most CHUNKS_IN_MEMORY of them
submitted and not yet taken.
  strong  a thread per usable processor, one keep-alive http.client connection
          per thread, the body read into a buffer of its Content-Length,
          pyarrow.CompressedInputStream(..., "lz4") into pyarrow.ipc.open_stream,
          every batch fully validated
  weak    a pool as wide as CHUNKS_IN_MEMORY, urllib, lz4.frame, joined bytes,
          pyarrow.ipc
"""
import concurrent.futures
import http.client
import json
import os
import resource
import sys
import threading
import time
import urllib.request
from urllib.parse import urlsplit

import lz4.frame
import pyarrow as pa
import pyarrow.ipc

_local = threading.local()


def _connection(netloc):
    connections = getattr(_local, "connections", None)
    if connections is None:
        connections = _local.connections = {}
    if netloc not in connections:
        connections[netloc] = http.client.HTTPConnection(netloc, timeout=120)
    return connections[netloc]


def strong_chunk(link):
    url = urlsplit(link["external_link"])
    connection = _connection(url.netloc)
    connection.request("GET", url.path + ("?" + url.query if url.query else ""),
                       headers=link.get("http_headers") or {})
    answer = connection.getresponse()
    if answer.status != 200:
        raise RuntimeError(f"download answered {answer.status}")
    size = int(answer.getheader("Content-Length"))
    body = bytearray(size)
    view = memoryview(body)
    got = 0
    while got < size:
        n = answer.readinto(view[got:])
        if not n:
            raise RuntimeError("body cut short")
        got += n
    stream = pa.CompressedInputStream(pa.BufferReader(pa.py_buffer(body)), "lz4")
    batches = list(pa.ipc.open_stream(stream))
    for batch in batches:
        batch.validate(full=True)
    return batches


def _lz4_frames(body):
    out = []
    while body:
        decompressor = lz4.frame.LZ4FrameDecompressor()
        out.append(decompressor.decompress(body))
        body = decompressor.unused_data
    return b"".join(out)


def weak_chunk(link):
    request = urllib.request.Request(link["external_link"], headers=link.get("http_headers") or {})
    with urllib.request.urlopen(request, timeout=120) as answer:
        body = answer.read()
    return pa.ipc.open_stream(pa.py_buffer(_lz4_frames(body))).read_all().to_batches()


def run(links, one, threads, in_memory):
    rows = nbytes = 0
    first = None
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        pending = [pool.submit(one, link) for link in links[:in_memory]]
        following = len(pending)
        while pending:
            batches = pending.pop(0).result()
            if following < len(links):
                pending.append(pool.submit(one, links[following]))
                following += 1
            for batch in batches:
                if first is None:
                    first = time.perf_counter() - start
                rows += batch.num_rows
                nbytes += batch.get_total_buffer_size()
            del batches
    return rows, nbytes, time.perf_counter() - start, first


def main():
    kind, links_file, in_memory = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(links_file) as f:
        links = json.load(f)
    usable = len(os.sched_getaffinity(0))
    one, threads = (strong_chunk, usable) if kind == "strong" else (weak_chunk, in_memory)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    rows, nbytes, seconds, first = run(links, one, threads, in_memory)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"mode": kind, "rows": rows, "bytes": nbytes, "seconds": seconds,
                      "first_batch_seconds": first, "minor_faults": usage.ru_minflt - faults,
                      "threads": threads, "peak_rss_bytes": usage.ru_maxrss * 1024}))


if __name__ == "__main__":
    main()
