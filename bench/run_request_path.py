#!/usr/bin/env python3
"""Small queries per second: builds of the Python module side by side, and a raw
http.client making the same requests, in one run.

Usage (from the repository root, after `scripts/install.sh`):

    .venv/bin/python bench/run_request_path.py [--build NAME=DIR ...] [--queries 300]
                                               [--rounds 7] [--threads 1]

Each --build names a folder holding a copy of the package folder
`selvandrix_sql_kernel/` (as `build/python` holds it; without one: the
installed module, as "module"). One local SEA service serves
every contender. A round runs each contender once, in its own process, in an
order that rotates from round to round: --threads threads, each with its own
session, run --queries small inline queries (execute, read the one-row result,
close); "raw" (one thread) is run_morvelkast.py's raw client, the reference.
Prints the usable cores and the load, each contender's median queries per
second over the rounds, and each build's ratio to the first build and to raw.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench"))
from local_sea.testing import LocalSea  # noqa: E402

CHILD = """
import json, sys, threading
sys.path[:0] = [p for p in {paths!r} if p]
from run_morvelkast import module_queries, raw_queries
from local_sea.testing import LocalSea

class Sea:
    base_url, http_path, token, warehouse_id = {target!r}

kind, count, threads = {kind!r}, {count}, {threads}
if kind == "raw":
    print(json.dumps(raw_queries(Sea, count)))
else:
    rates = [0.0] * threads
    def one(i):
        rates[i] = module_queries(Sea, count)
    workers = [threading.Thread(target=one, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(json.dumps(sum(rates)))
"""


def run(kind, path, sea, args):
    target = (sea.base_url, sea.http_path, sea.token, sea.warehouse_id)
    code = CHILD.format(paths=[path, os.path.join(ROOT, "bench"), ROOT], target=target, kind=kind,
                        count=args.queries, threads=1 if kind == "raw" else args.threads)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"{kind} failed: {done.stderr[-2000:]}")
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR")
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    builds = dict(spec.split("=", 1) for spec in args.build) or {"module": ""}
    contenders = [*builds, "raw"]
    rates = {name: [] for name in contenders}
    with LocalSea(subprocess=True) as sea:
        for round_ in range(args.rounds):
            for name in contenders[round_ % len(contenders):] + contenders[:round_ % len(contenders)]:
                kind = "raw" if name == "raw" else "module"
                rates[name].append(run(kind, builds.get(name, ""), sea, args))
    medians = {name: statistics.median(values) for name, values in rates.items()}
    print(json.dumps({"usable_cores": len(os.sched_getaffinity(0)), "load_1min": round(os.getloadavg()[0], 2),
                      "threads": args.threads, "queries": args.queries, "rounds": args.rounds,
                      "queries_per_second": {name: round(value, 1) for name, value in medians.items()}}))
    first = contenders[0]
    for name in builds:
        print(f"{name}: {medians[name]:.0f} q/s, {medians[name] / medians[first]:.3f}x {first}, "
              f"{medians[name] / medians['raw']:.3f}x raw")


if __name__ == "__main__":
    main()
