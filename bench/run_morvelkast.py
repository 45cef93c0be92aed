#!/usr/bin/env python3
"""External-link download benchmark: the kernel against an ordered C++ reference and Python peers.

Usage (from the repository root, after `scripts/install.sh`, which builds build/ with the
driver and installs the module):

    .venv/bin/python bench/run_morvelkast.py [--scale 1.0] [--chunk-mb 32] [--chunks-in-memory 16]
                                             [--runs 5] [--cpus 0-1] [--driver build/bench/bench_morvelkast]
    .venv/bin/python bench/run_morvelkast.py --sweep 1,2,4,8,16,32 [--runs 5] [--cpus ...]

--scale 1.0 gives about 1.1 GB of decompressed Arrow data; --scale 0.1 is a quick run.
One local SEA service (its own process, on every processor) serves every run; the
result is a deterministic LZ4-compressed query over DuckDB's range(), cut into
chunks of about --chunk-mb MB decompressed. Each contender reads its own execution
of the same statement, so the same bodies; the contenders run one after another,
in an order that rotates from round to round, and each figure is the median
over --runs rounds. --cpus restricts the contenders (not the service) to those
processors, as taskset would.

  kernel      the C++ driver: the kernel's external-link reader
  module      the same reader through the Python module (bench/module_driver.py)
  pipeline    the ordered, bounded reference (bench_morvelkast ... pipeline): a thread per
              usable processor fetches and decompresses chunks in order, at most
              --chunks-in-memory held; no Arrow decoding
  fetch       the reference's threads only fetching (the network side alone)
  decompress  the reference's threads only decompressing the same bodies
  strong      the strong Python peer (bench/peer_driver.py strong)
  weak        a weak Python pipeline (bench/peer_driver.py weak)

Throughput is the result's decompressed bytes over each contender's seconds.
--sweep runs only the kernel, at each chunks-in-memory setting in rotating order,
and prints its speed and peak RSS against (setting + 2) x largest chunk + 64 MiB.
A second part times small inline queries through the module against a raw
http.client doing the same requests (execute, read the inline answer, close).
"""
import argparse
import base64
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlsplit

import pyarrow as pa
import pyarrow.ipc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from local_sea.testing import LocalSea  # noqa: E402

# 8 + 8 + 4 bytes of numbers and a 32-character string with its 4-byte offset.
ROW_BYTES = 56
FULL_BYTES = 1.1e9
CONTENDERS = ("kernel", "module", "pipeline", "fetch", "decompress", "strong", "weak")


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


def last_json_line(ran, what):
    if ran.returncode != 0:
        sys.exit(f"{what} failed ({ran.returncode}): {ran.stderr.strip()[-2000:]}")
    return json.loads(ran.stdout.strip().splitlines()[-1])


def run_contender(name, args, sea, sql, chunks_in_memory=None):
    in_memory = str(chunks_in_memory or args.chunks_in_memory)
    if name == "module":
        command = [sys.executable, os.path.join(ROOT, "bench", "module_driver.py"), sea.base_url,
                   sea.http_path, sea.token, sql, in_memory]
        return last_json_line(subprocess.run(command, capture_output=True, text=True), name)
    if name in ("strong", "weak"):
        statement_id, links = post_statement(sea, sql)
        try:
            with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
                json.dump(links, f)
                f.flush()
                command = [sys.executable, os.path.join(ROOT, "bench", "peer_driver.py"), name, f.name, in_memory]
                return last_json_line(subprocess.run(command, capture_output=True, text=True), name)
        finally:
            sea.request("DELETE", f"/api/2.0/sql/statements/{statement_id}")
    command = [args.driver, sea.base_url, sea.token, sea.warehouse_id, sql, in_memory, name]
    return last_json_line(subprocess.run(command, capture_output=True, text=True), name)


# ------------------------------------------------------------ small queries

def module_queries(sea, count):
    import selvandrix_sql_kernel
    session = selvandrix_sql_kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
    statement = session.statement()
    statement.set_sql("SELECT 1 AS x")
    start = time.perf_counter()
    for _ in range(count):
        executed = statement.execute()
        while executed.fetch_next_batch() is not None:
            pass
        executed.close()
    seconds = time.perf_counter() - start
    statement.close()
    session.close()
    return count / seconds


def raw_queries(sea, count):
    """What the module sends for each query, on one keep-alive connection."""
    connection = http.client.HTTPConnection(urlsplit(sea.base_url).netloc, timeout=30)
    headers = {"Authorization": f"Bearer {sea.token}", "Content-Type": "application/json"}

    def call(method, path, body=None):
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        data = answer.read()
        if answer.status != 200:
            raise RuntimeError(f"{method} {path} answered {answer.status}: {data[:200]!r}")
        return json.loads(data)

    session_id = call("POST", "/api/2.0/sql/sessions",
                      json.dumps({"warehouse_id": sea.warehouse_id}))["session_id"]
    body = json.dumps({"warehouse_id": sea.warehouse_id, "statement": "SELECT 1 AS x", "session_id": session_id,
                       "disposition": "INLINE_OR_EXTERNAL_LINKS", "format": "ARROW_STREAM",
                       "result_compression": "LZ4_FRAME"})
    start = time.perf_counter()
    for _ in range(count):
        answer = call("POST", "/api/2.0/sql/statements", body)
        data = pa.py_buffer(base64.b64decode(answer["result"]["attachment"]))
        source = pa.BufferReader(data)
        if answer["manifest"].get("result_compression") == "LZ4_FRAME":
            source = pa.CompressedInputStream(source, "lz4")
        for batch in pa.ipc.open_stream(source):
            batch.validate(full=True)
        call("DELETE", f"/api/2.0/sql/statements/{answer['statement_id']}")
    seconds = time.perf_counter() - start
    call("DELETE", f"/api/2.0/sql/sessions/{session_id}?warehouse_id={sea.warehouse_id}")
    connection.close()
    return count / seconds


# ------------------------------------------------------------------ report

def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", type=float, default=1.0, help="1.0: about 1.1 GB decompressed")
    parser.add_argument("--chunk-mb", type=float, default=32, help="decompressed MB per chunk")
    parser.add_argument("--chunks-in-memory", type=int, default=16, help="kernel budget and reference bound")
    parser.add_argument("--runs", type=int, default=5, help="rounds; each figure is the median")
    parser.add_argument("--cpus", type=parse_cpus, help="processors for the contenders, e.g. 0 or 0-1")
    parser.add_argument("--only", default=",".join(CONTENDERS), help="comma-separated contenders")
    parser.add_argument("--small-queries", type=int, default=200, help="per round; 0 skips that part")
    parser.add_argument("--sweep", help="instead of the comparison: the kernel at each of these chunks-in-memory "
                                        "settings, e.g. 1,2,4,8,16,32 (peak RSS against its bound, speed)")
    parser.add_argument("--driver", default=os.path.join(ROOT, "build", "bench", "bench_morvelkast"))
    args = parser.parse_args()
    chosen = [name for name in CONTENDERS if name in args.only.split(",")]

    rows = int(args.scale * FULL_BYTES / ROW_BYTES)
    chunk_rows = max(1, int(args.chunk_mb * 1e6 / ROW_BYTES))
    sql = sql_for(rows)
    settings = {"inline_limit_bytes": 0, "chunk_rows": chunk_rows, "links_per_page": 1000,
                "link_ttl_s": 36000, "default_wait_s": 50}

    results = {name: [] for name in chosen}
    small = {"module": [], "raw": []}
    with LocalSea(subprocess=True, settings=settings) as sea:
        if args.cpus:
            os.sched_setaffinity(0, args.cpus)  # the contenders inherit it; the service keeps its own
        usable = len(os.sched_getaffinity(0))
        if args.sweep:
            sweep(args, sea, sql, usable)
            return
        print(f"rows {rows}, chunk_rows {chunk_rows}, chunks in memory {args.chunks_in_memory}, "
              f"usable processors {usable}, load average {os.getloadavg()[0]:.1f}", flush=True)
        for round_ in range(args.runs):
            order = chosen[round_ % len(chosen):] + chosen[:round_ % len(chosen)]
            for name in order:
                results[name].append(run_contender(name, args, sea, sql))
                sea.clear_journal()
            if args.small_queries:
                sea.settings(inline_limit_bytes=1 << 20)
                pair = [("module", module_queries), ("raw", raw_queries)]
                for name, fn in pair if round_ % 2 == 0 else pair[::-1]:
                    small[name].append(fn(sea, args.small_queries))
                sea.settings(inline_limit_bytes=0)
                sea.clear_journal()
            print(f"round {round_ + 1}/{args.runs} done, load average {os.getloadavg()[0]:.1f}", flush=True)
        load = os.getloadavg()

    report(args, rows, usable, load, results, small)


def sweep(args, sea, sql, usable):
    settings = [int(x) for x in args.sweep.split(",")]
    chunk = run_contender("pipeline", args, sea, sql)["max_chunk"]  # the largest decompressed chunk
    runs = {n: [] for n in settings}
    for round_ in range(args.runs):
        for n in settings[round_ % len(settings):] + settings[:round_ % len(settings)]:
            runs[n].append(run_contender("kernel", args, sea, sql, n))
            sea.clear_journal()
        print(f"round {round_ + 1}/{args.runs} done, load average {os.getloadavg()[0]:.1f}", flush=True)
    print(f"\nkernel by chunks in memory, usable processors {usable}, medians of {args.runs} runs, "
          f"largest chunk {chunk / 2**20:.1f} MiB, load average {os.getloadavg()[0]:.1f}")
    print(f"{'chunks':>6}{'seconds':>9}{'GB/s':>7}{'first ms':>10}{'peak RSS MiB':>14}{'bound MiB':>11}")
    seconds = {}
    for n in settings:
        seconds[n] = statistics.median(r["seconds"] for r in runs[n])
        first = statistics.median(r["first_batch_seconds"] for r in runs[n])
        peak = max(r["peak_rss_bytes"] for r in runs[n])
        bound = (n + 2) * chunk + 64 * 2**20
        print(f"{n:>6}{seconds[n]:>9.3f}{runs[n][0]['bytes'] / seconds[n] / 1e9:>7.2f}{first * 1000:>10.0f}"
              f"{peak / 2**20:>14.0f}{bound / 2**20:>11.0f}  {'PASS' if peak <= bound else 'FAIL'}")
    if 16 in seconds and 32 in seconds:
        value = seconds[16] / seconds[32]
        print(f"32 / 16 chunks in memory: {value:.2f}x the speed (>= 1x) {'PASS' if value >= 1 else 'FAIL'}")


def report(args, rows, usable, load, results, small):
    def median(name, key):
        values = [r[key] for r in results[name] if r.get(key) is not None and r[key] >= 0]
        return statistics.median(values) if values else None

    decompressed = max((r["bytes"] for name in ("pipeline", "decompress") if name in results
                        for r in results[name]), default=None)
    chunk = max((r["max_chunk"] for name in ("pipeline",) if name in results for r in results[name]), default=None)
    if decompressed is None:
        decompressed = rows * ROW_BYTES
    seconds = {name: median(name, "seconds") for name in results}
    gbps = {name: decompressed / seconds[name] / 1e9 for name in results}
    first = {name: median(name, "first_batch_seconds") for name in results}
    faults = {name: median(name, "minor_faults") for name in results}
    rss = {name: max(r["peak_rss_bytes"] for r in results[name]) if "peak_rss_bytes" in results[name][0] else None
           for name in results}

    print(f"\n{decompressed / 1e9:.3f} GB decompressed, chunks in memory {args.chunks_in_memory}, "
          f"usable processors {usable}, medians of {args.runs} runs, load average at the end "
          f"{load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}")
    print(f"{'':22}{'seconds':>9}{'GB/s':>8}{'first batch ms':>16}{'faults/GB':>11}{'peak RSS MiB':>14}")
    for name in results:
        first_ms = f"{first[name] * 1000:.0f}" if first[name] is not None else "-"
        per_gb = f"{faults[name] / (decompressed / 1e9):.0f}" if faults[name] is not None else "-"
        peak = f"{rss[name] / 2**20:.0f}" if rss[name] else "-"
        print(f"{name:22}{seconds[name]:>9.3f}{gbps[name]:>8.2f}{first_ms:>16}{per_gb:>11}{peak:>14}")

    def verdict(ok):
        return "PASS" if ok else "FAIL"

    def ratio_line(label, a, b, goal):
        if a in gbps and b in gbps:
            value = gbps[a] / gbps[b]
            print(f"{label:34}{value:6.2f}x  (>= {goal:g}x)  {verdict(value >= goal)}")

    print()
    complete = all(r["rows"] == rows for name in ("kernel", "module", "strong", "weak") if name in results
                   for r in results[name])
    print(f"{'rows complete':34}{rows:>8}         {verdict(complete)}")
    peer_goal = 2 if usable >= 8 else 1
    for name in ("kernel", "module"):
        ratio_line(f"{name} / ordered pipeline", name, "pipeline", 0.8)
        ratio_line(f"{name} / strong Python peer", name, "strong", peer_goal)
    ratio_line("kernel / weak Python pipeline", "kernel", "weak", 2)
    if "kernel" in first and "pipeline" in first and first["kernel"] and first["pipeline"]:
        value = first["kernel"] / first["pipeline"]
        print(f"{'kernel first batch / pipeline':34}{value:6.2f}x  (<= 1.5x) {verdict(value <= 1.5)}")
    if "kernel" in faults and "strong" in faults and faults["strong"]:
        value = faults["kernel"] / faults["strong"]
        print(f"{'kernel faults per GB / strong':34}{value:6.2f}x  (<= 1.5x) {verdict(value <= 1.5)}")
    if "kernel" in rss and chunk:
        bound = (args.chunks_in_memory + 2) * chunk + 64 * 2**20
        print(f"{'kernel peak RSS':34}{rss['kernel'] / 2**20:6.0f} MiB (<= ({args.chunks_in_memory}+2) x "
              f"{chunk / 2**20:.1f} MiB + 64 MiB = {bound / 2**20:.0f} MiB)  {verdict(rss['kernel'] <= bound)}")
    if small["module"]:
        module_qps, raw_qps = statistics.median(small["module"]), statistics.median(small["raw"])
        print(f"\nsmall inline queries per second: module {module_qps:.0f}, raw client {raw_qps:.0f}, "
              f"module / raw {module_qps / raw_qps:.2f}x (>= 0.9x) {verdict(module_qps / raw_qps >= 0.9)}")


if __name__ == "__main__":
    main()
