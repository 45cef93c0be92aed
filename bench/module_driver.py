#!/usr/bin/env python3
"""The kernel through the Python module: reads one statement's external-link
result as pyarrow batches and prints one JSON line like the C++ driver's:
{"rows", "bytes", "seconds", "first_batch_seconds", "minor_faults" (while reading),
"peak_rss_bytes"}.

Usage: module_driver.py BASE_URL HTTP_PATH TOKEN SQL CHUNKS_IN_MEMORY

The statement is submitted and awaited first; the clock runs from taking its
result to the last batch, as in the C++ driver (the query's own run is not timed).
"""
import json
import os
import resource
import sys
import time

import pyarrow  # noqa: F401  loaded before the clock starts, as the peers load it
import selvandrix_sql_kernel


def main():
    base_url, http_path, token, sql, chunks_in_memory = sys.argv[1:6]
    session = selvandrix_sql_kernel.Session(
        base_url, http_path, access_token=token,
        session_conf={"morvelkast_max_chunks_in_memory": chunks_in_memory})
    statement = session.statement()
    statement.set_sql(sql)
    submitted = statement.submit()
    while submitted.status()[0] in ("Pending", "Running"):
        time.sleep(0.05)

    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    stream = submitted.fetch_result()
    rows = nbytes = 0
    first = None
    while (batch := stream.fetch_next_batch()) is not None:
        if first is None:
            first = time.perf_counter() - start
        rows += batch.num_rows
        nbytes += batch.get_total_buffer_size()
    seconds = time.perf_counter() - start
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults

    stream.close()
    submitted.close()
    statement.close()
    session.close()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"mode": "module", "rows": rows, "bytes": nbytes, "seconds": seconds,
                      "first_batch_seconds": first, "minor_faults": faults,
                      "threads": len(os.sched_getaffinity(0)), "peak_rss_bytes": peak}))


if __name__ == "__main__":
    main()
