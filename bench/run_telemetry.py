#!/usr/bin/env python3
"""Per-query cost of telemetry: the same queries through the Python module with
telemetry off and on, in one run.

Usage (from the repository root, after `scripts/install.sh`):

    .venv/bin/python bench/run_telemetry.py [--queries 300] [--rounds 5]

One local SEA service (its own process) serves "off" and "on", a second one
"off-2" and "hanging"; each contender holds its own session for the whole run. The
services take telemetry batches unread (check_telemetry=0): their strict check
of a batch of 100 events costs 7-11 ms of processor time on this machine, which
the queries served meanwhile would pay for, though a real endpoint spends it
elsewhere. Every batch is checked after the timed rounds instead, from the
journal.

  off      telemetry off (the reference)
  on       telemetry on with its defaults (batches of 100, a 5 s timer)
  off-2    telemetry off, on the second service (the reference of "hanging")
  hanging  telemetry on, against the second service, whose telemetry endpoint
           hangs (every export waits 600 s): the events pile up behind a
           flush that never ends, and no query may wait for it

Each round runs --queries small inline queries (open a statement, execute,
read the one-row result, release) per contender, in blocks of 10 that take
turns in a rotating order; the per-query time of a contender is the median
over the rounds of its mean in the round.
Prints one JSON line and the ratios against the references with PASS/FAIL against a
budget of 1.02 (telemetry may add at most a fiftieth to a loopback query).
"""
import argparse
import json
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from local_sea.telemetry import read_telemetry_request  # noqa: E402
from local_sea.testing import LocalSea  # noqa: E402

import selvandrix_sql_kernel as kernel  # noqa: E402

BUDGET = 1.02
BLOCK = 10  # queries a contender runs before the next one's turn


def run_queries(session, n):
    started = time.perf_counter()
    for i in range(n):
        statement = session.statement()
        statement.set_sql(f"SELECT {i} AS v")
        table = statement.execute().fetch_all_arrow()
        assert table.num_rows == 1
        statement.close()
    return (time.perf_counter() - started) / n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    unread = {"check_telemetry": 0}
    with LocalSea(subprocess=True, settings=unread) as sea, LocalSea(subprocess=True, settings=unread) as hung:
        # The second service's telemetry endpoint hangs for the whole run.
        hung.script_fault(path="/telemetry-ext$", delay=600, times=1_000_000)
        sessions = {
            "off": kernel.Session(sea.base_url, sea.http_path, access_token=sea.token),
            "on": kernel.Session(sea.base_url, sea.http_path, access_token=sea.token, telemetry_enabled=True),
            "off-2": kernel.Session(hung.base_url, hung.http_path, access_token=hung.token),
            "hanging": kernel.Session(hung.base_url, hung.http_path, access_token=hung.token, telemetry_enabled=True,
                                      telemetry_batch_size=1, telemetry_close_flush_timeout_ms=200),
        }
        # The turns alternate between the two services, so that every
        # contender follows one of the other service alike.
        names = ["off", "hanging", "on", "off-2"]
        times = {name: [] for name in names}
        for session in sessions.values():
            run_queries(session, 20)  # warm the connection pools; the first export hangs
        for round_ in range(args.rounds):
            # Blocks of BLOCK queries in turn, so that what else the machine
            # does falls on every contender alike.
            spent = dict.fromkeys(names, 0.0)
            for block in range(args.queries // BLOCK):
                for name in names[block % len(names):] + names[:block % len(names)]:
                    spent[name] += run_queries(sessions[name], BLOCK) * BLOCK
            for name in names:
                times[name].append(spent[name] / (args.queries // BLOCK * BLOCK))
        for session in sessions.values():
            session.close()
        batches = [e.body for e in sea.journal("api") if e.path == "/telemetry-ext" and e.status == 200]
    # What was sent holds to the wire format (raises on the first breach).
    for body in batches:
        read_telemetry_request(body.encode())

    per_query = {name: statistics.median(values) for name, values in times.items()}
    result = {
        "cpus": len(os.sched_getaffinity(0)),
        "queries": args.queries,
        "rounds": args.rounds,
        "per_query_ms": {name: round(value * 1000, 4) for name, value in per_query.items()},
        "load_1min": round(os.getloadavg()[0], 2),
        "telemetry_batches_checked": len(batches),
    }
    print(json.dumps(result))
    ok = True
    for name, reference in (("on", "off"), ("hanging", "off-2")):
        ratio = per_query[name] / per_query[reference]
        added_us = (per_query[name] - per_query[reference]) * 1e6
        passed = ratio <= BUDGET
        ok = ok and passed
        print(f"{name:8} {per_query[name] * 1000:8.3f} ms/query  ratio {ratio:5.3f} vs {reference:5}  "
              f"({added_us:+.0f} us/query)  {'PASS' if passed else 'FAIL'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
