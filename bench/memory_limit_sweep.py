#!/usr/bin/env python3
"""Python children of the memory-limit test's caller under its limits, counted
by how they ended: exit 127 on a kernel thread, on a caller's thread, other
abnormal ends (signals, with the crashing thread's stack), calls that hung,
clean ends.

Usage (from the repository root):

    .venv/bin/python bench/memory_limit_sweep.py PYTHON [--children 2000] [--parallel 4]
                                                  [--limits 280,290,...] [--stacks FILE] [--python-handler]

PYTHON is the interpreter of the build under test (a venv's bin/python with
the module installed). The children run --parallel at a time, each on the
first two processors it may use, against one local service (its own process,
started again every 200 children: its DuckDB grows). A preloaded shim notes
each refused allocation with its thread's name, and each crash with its stack
(written to --stacks).
"""
import argparse
import collections
import concurrent.futures
import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "py" / "c_abi"), str(ROOT / "tests" / "py" / "module")]
from local_sea.testing import LocalSea  # noqa: E402
from preload import abnormal_end, noted, refusals_environment  # noqa: E402
from test_memory_limit import (LIMITS_MB, PYTHON_CALLER, ROUNDS, ROWS, THREADS, interpreters_own_crash,  # noqa: E402
                               run_child)

SERVICE_CHILDREN = 200


def cause(code, out, err, refusals_file):
    if code == "hung":
        return "a call hung"
    glibc = abnormal_end(code, err, refusals_file)
    if glibc is not None:
        return glibc[0]
    if interpreters_own_crash(code, refusals_file):
        return "SIGSEGV in the interpreter's interned strings"
    if code == 0 and "after 0 100000" in out.splitlines():
        return "clean"
    first_line = "" if out else ", before its first line"
    return f"ended {code}{first_line}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("python")
    parser.add_argument("--children", type=int, default=2000)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--limits", default=",".join(map(str, LIMITS_MB["python"])))
    parser.add_argument("--stacks", default="memory_limit_sweep.stacks")
    parser.add_argument("--python-handler", action="store_true",
                        help="the kernel's records go to a logging.StreamHandler writing to /dev/null")
    options = parser.parse_args()
    limits = [int(mb) for mb in options.limits.split(",")]
    print(f"usable cores {len(os.sched_getaffinity(0))}, load {os.getloadavg()}", flush=True)
    counts = collections.Counter()
    with tempfile.TemporaryDirectory() as folder, open(options.stacks, "a") as stacks:
        folder = pathlib.Path(folder)
        caller = folder / "memory_limit.py"
        caller.write_text(PYTHON_CALLER)
        env = refusals_environment(folder) | {"MEMORY_LIMIT_PYTHON_HANDLER": "1" if options.python_handler else "0"}

        def run(index, sea):
            mb = limits[index % len(limits)]
            refusals_file = folder / f"refusals-{index}"
            command = [options.python, str(caller), str(mb), str(THREADS), str(ROUNDS), str(ROWS), sea.base_url,
                       sea.http_path, sea.token]
            code, out, err = run_child(command, env | {"REFUSALS_FILE": str(refusals_file)})
            end = cause(code, out, err, refusals_file)
            crash = noted(refusals_file)[1]
            if end != "clean" and not end.startswith("exit 127"):
                stacks.write(f"--- {mb} MiB: {end}\n{err[-600:]}\n" + "\n".join(crash or ["(no crash noted)"]) + "\n")
                stacks.flush()
            refusals_file.unlink(missing_ok=True)
            return mb, end

        for first in range(0, options.children, SERVICE_CHILDREN):
            with LocalSea(subprocess=True) as sea, concurrent.futures.ThreadPoolExecutor(options.parallel) as pool:
                indexes = range(first, min(first + SERVICE_CHILDREN, options.children))
                for mb, end in pool.map(lambda index: run(index, sea), indexes):
                    counts[end] += 1
                    if end != "clean":
                        print(f"{mb} MiB: {end}", flush=True)
            print(f"after {indexes[-1] + 1}: {dict(counts)}, load {os.getloadavg()}", flush=True)
    for end, count in counts.most_common():
        print(f"{count:6d}  {end}")


if __name__ == "__main__":
    main()
