#!/usr/bin/env python3
"""External-link download benchmark: the kernel against a Python pipeline and the raw ceiling.

Usage (from the repository root, after `scripts/build.sh build-bench`):

    .venv/bin/python bench/run_morvelkast.py [--scale 1.0] [--chunk-mb 32] [--chunks-in-memory 16]
                                             [--driver build-bench/bench/bench_morvelkast]

--scale 1.0 gives about 1.1 GB of decompressed Arrow data; --scale 0.1 is a quick run.
One local SEA service (its own process) serves every run; the result is a
deterministic LZ4-compressed query over DuckDB's range(), cut into chunks of
about --chunk-mb MB decompressed. Each contender reads the same bodies:

  kernel   the C++ driver: the kernel's external-link reader, --chunks-in-memory chunks held
  module   the same reader through the Python module (bench/module_driver.py, the installed
           selvandrix_sql_kernel): pyarrow batches, one at a time
  python   a ThreadPoolExecutor as wide as --chunks-in-memory, urllib, lz4.frame,
           pyarrow.ipc, chunks handed out in order with at most that many in flight
  ceiling  the C++ driver in "ceiling" mode: as many libcurl threads fetching the bodies to
           memory and decompressing them with liblz4, no decoding

Throughput is the decompressed bytes of the result divided by each contender's seconds.
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import time
import urllib.request

import lz4.frame
import pyarrow as pa
import pyarrow.ipc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from local_sea.testing import LocalSea  # noqa: E402

# 8 + 8 + 4 bytes of numbers and a 32-character string with its 4-byte offset.
ROW_BYTES = 56
FULL_BYTES = 1.1e9


def sql_for(rows):
    return ("SELECT range AS id, (hash(range) % 1000003)::DOUBLE / 7.0 AS amount, "
            "(range % 100000)::INTEGER AS bucket, md5(range::VARCHAR) AS tag "
            f"FROM range({rows}) ORDER BY id")


def post_statement(sea, sql):
    """Runs the statement; its id and every link (paged as the API pages them)."""
    answer = sea.execute(sql, disposition="INLINE_OR_EXTERNAL_LINKS", result_compression="LZ4_FRAME",
                         wait_timeout="50s").json()
    while answer["status"]["state"] in ("PENDING", "RUNNING"):
        time.sleep(0.2)
        answer = sea.request("GET", f"/api/2.0/sql/statements/{answer['statement_id']}").json()
    if answer["status"]["state"] != "SUCCEEDED":
        raise RuntimeError(f"statement failed: {answer}")
    statement_id = answer["statement_id"]
    page = answer["result"]
    links = list(page["external_links"])
    while page.get("next_chunk_index") is not None:
        page = sea.request("GET", f"/api/2.0/sql/statements/{statement_id}/result/chunks/"
                                  f"{page['next_chunk_index']}").json()
        links += page["external_links"]
    return statement_id, links


def fetch(link):
    request = urllib.request.Request(link["external_link"], headers=link.get("http_headers") or {})
    with urllib.request.urlopen(request, timeout=120) as answer:
        return answer.read()


def decompress(body):
    """Every LZ4 frame of the body, joined."""
    out = []
    while body:
        decompressor = lz4.frame.LZ4FrameDecompressor()
        out.append(decompressor.decompress(body))
        body = decompressor.unused_data
    return b"".join(out)


def python_pipeline(links, width):
    """The usual way: a pool downloads and decodes, the caller takes chunks in order."""
    def one(link):
        return pa.ipc.open_stream(pa.py_buffer(decompress(fetch(link)))).read_all().to_batches()

    rows = nbytes = 0
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(width) as pool:
        pending = [pool.submit(one, link) for link in links[:width]]
        following = width
        while pending:
            batches = pending.pop(0).result()
            if following < len(links):
                pending.append(pool.submit(one, links[following]))
                following += 1
            for batch in batches:
                rows += batch.num_rows
                nbytes += batch.get_total_buffer_size()
    return {"rows": rows, "bytes": nbytes, "seconds": time.perf_counter() - start}


def run_driver(args, sea, sql, *mode):
    """The C++ driver's JSON line; it runs and closes its own execution of the statement."""
    ran = subprocess.run([args.driver, sea.base_url, sea.token, sea.warehouse_id, sql,
                          str(args.chunks_in_memory), *mode], capture_output=True, text=True)
    if ran.returncode != 0:
        sys.exit(f"driver {' '.join(mode)} failed ({ran.returncode}): {ran.stderr.strip()[-2000:]}")
    return json.loads(ran.stdout.strip().splitlines()[-1])


def run_module(args, sea, sql):
    """The Python-module driver's JSON line, in its own interpreter."""
    ran = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "module_driver.py"), sea.base_url,
                          sea.http_path, sea.token, sql, str(args.chunks_in_memory)],
                         capture_output=True, text=True)
    if ran.returncode != 0:
        sys.exit(f"module driver failed ({ran.returncode}): {ran.stderr.strip()[-2000:]}")
    return json.loads(ran.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", type=float, default=1.0, help="1.0: about 1.1 GB decompressed")
    parser.add_argument("--chunk-mb", type=float, default=32, help="decompressed MB per chunk")
    parser.add_argument("--chunks-in-memory", type=int, default=16, help="kernel budget and pool width")
    parser.add_argument("--driver", default=os.path.join(ROOT, "build-bench", "bench", "bench_morvelkast"))
    args = parser.parse_args()

    rows = int(args.scale * FULL_BYTES / ROW_BYTES)
    chunk_rows = max(1, int(args.chunk_mb * 1e6 / ROW_BYTES))
    sql = sql_for(rows)
    width = args.chunks_in_memory
    settings = {"inline_limit_bytes": 0, "chunk_rows": chunk_rows, "links_per_page": 1000,
                "link_ttl_s": 36000, "default_wait_s": 50}
    print(f"rows {rows}, chunk_rows {chunk_rows}, width {width}", flush=True)

    with LocalSea(subprocess=True, settings=settings) as sea:
        # Same SQL, same bodies: each contender reads its own execution of the statement.
        kernel = run_driver(args, sea, sql)
        sea.clear_journal()
        module = run_module(args, sea, sql)
        sea.clear_journal()
        raw = run_driver(args, sea, sql, "ceiling")
        sea.clear_journal()
        statement_id, links = post_statement(sea, sql)
        python = python_pipeline(links, width)
        sea.request("DELETE", f"/api/2.0/sql/statements/{statement_id}")

    total = raw["bytes"]
    chunk = raw["max_chunk"]
    gbps = {name: total / r["seconds"] / 1e9 for name, r in
            (("kernel", kernel), ("module", module), ("python", python), ("ceiling", raw))}
    vs_python = gbps["kernel"] / gbps["python"]
    vs_ceiling = gbps["kernel"] / gbps["ceiling"]
    bound = (width + 2) * chunk + 64 * 2**20
    rss = kernel["peak_rss_bytes"]
    rows_ok = kernel["rows"] == rows == python["rows"] == module["rows"]

    def verdict(ok):
        return "PASS" if ok else "FAIL"

    print(f"\n{len(links)} chunks, {total / 1e9:.3f} GB decompressed IPC, largest chunk {chunk / 2**20:.1f} MiB, "
          f"width {width}")
    print(f"{'':10}{'kernel (C++)':>14}{'kernel (Py)':>14}{'python':>12}{'ceiling':>12}")
    print(f"{'seconds':10}{kernel['seconds']:>14.2f}{module['seconds']:>14.2f}{python['seconds']:>12.2f}"
          f"{raw['seconds']:>12.2f}")
    print(f"{'GB/s':10}{gbps['kernel']:>14.3f}{gbps['module']:>14.3f}{gbps['python']:>12.3f}{gbps['ceiling']:>12.3f}")
    print(f"{'rows':10}{kernel['rows']:>14}{module['rows']:>14}{python['rows']:>12}{'':>12}")
    print(f"{'arrow B':10}{kernel['bytes']:>14}{module['bytes']:>14}{python['bytes']:>12}{'':>12}")
    print(f"{'peak RSS':10}{kernel['peak_rss_bytes'] / 2**20:>10.0f} MiB{module['peak_rss_bytes'] / 2**20:>10.0f} MiB")
    print(f"\nrows complete ({rows})           {verdict(rows_ok)}")
    print(f"kernel / python   {vs_python:6.2f}x  (>= 2x)   {verdict(vs_python >= 2)}")
    print(f"module / python   {gbps['module'] / gbps['python']:6.2f}x  (>= 2x)   "
          f"{verdict(gbps['module'] / gbps['python'] >= 2)}")
    print(f"kernel / ceiling  {vs_ceiling:6.1%}   (>= 70%)  {verdict(vs_ceiling >= 0.7)}")
    print(f"kernel peak RSS   {rss / 2**20:.0f} MiB  (<= ({width}+2) x {chunk / 2**20:.1f} MiB + 64 MiB "
          f"= {bound / 2**20:.0f} MiB)  {verdict(rss <= bound)}")


if __name__ == "__main__":
    main()
