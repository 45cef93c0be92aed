#!/usr/bin/env python3
"""CPython alone, without the kernel: how often a Python process ends by
SIGSEGV when new names are interned while it runs out of address space.

Each child takes the memory-limit test's address-space limit (its Python
limits, pyarrow imported first as the test's caller does), then two threads
fill the address space and give a little back, in turns, while a third sets
attributes of new names on exception instances (each name is interned, as a
logging handler's first traceback interns the names of the modules it
imports); then, the limit lifted, more names are interned. CPython 3.13.5 breaks its table of interned strings when the
table's growth is refused (see docs/logging.md); 3.11 does not.

Usage: PYTHON bench/interned_strings_under_a_limit.py [--children 120] [--parallel 4] [--seconds 2]
"""
import argparse
import collections
import concurrent.futures
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "py" / "c_abi"), str(ROOT / "tests" / "py" / "module")]
from test_memory_limit import LIMITS_MB  # noqa: E402

CHILD = r"""
import os, resource, sys, time, _thread
import pyarrow
limit_mb, seconds = int(sys.argv[1]), float(sys.argv[2])
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2]))
stop = time.monotonic() + seconds

def fill():
    held = []
    while time.monotonic() < stop:
        for make in (lambda: bytearray(1 << 16), lambda: [(i,) for i in range(64)]):
            try:
                while True:
                    held.append(make())
            except MemoryError:
                pass
        del held[-3:]

def name_attributes():
    i = 0
    while time.monotonic() < stop:
        try:
            setattr(Exception("refused"), f"attribute_{i}", i)
        except MemoryError:
            pass
        i += 1

done = []
def run(work):
    try:
        work()
    except BaseException:
        pass
    done.append(1)

resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, resource.RLIM_INFINITY))
started = 0
for work in (fill, fill, name_attributes):
    try:
        _thread.start_new_thread(run, (work,))
        started += 1
    except BaseException:
        pass
while len(done) < started and time.monotonic() < stop + 5:
    time.sleep(0.05)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
# Names interned afterwards grow the table again: a broken one crashes here.
for i in range(200000):
    sys.intern(f"afterwards_{i}")
print("clean")
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--children", type=int, default=120)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=2)
    options = parser.parse_args()
    limits = LIMITS_MB["python"]
    print(f"Python {sys.version.split()[0]}, usable cores {len(os.sched_getaffinity(0))}, load {os.getloadavg()}")

    def run(index):
        try:
            done = subprocess.run([sys.executable, "-c", CHILD, str(limits[index % len(limits)]), str(options.seconds)],
                                  capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            return "hung"
        if done.returncode < 0:
            return f"signal {-done.returncode}"
        return "clean" if done.returncode == 0 and done.stdout.strip() == "clean" else f"exit {done.returncode}"

    with concurrent.futures.ThreadPoolExecutor(options.parallel) as pool:
        counts = collections.Counter(pool.map(run, range(options.children)))
    for end, count in counts.most_common():
        print(f"{count:6d}  {end}")


if __name__ == "__main__":
    main()
