"""tests/c/memory_limit.c: threads reading external-link results while the
process runs short of address space. Memory the system refuses to the
kernel's own work ends the calls it concerns with an error; no call hangs, no
exception leaves a kernel thread, and once the limit is lifted the next
session reads its result."""
import concurrent.futures
import os
import signal
import subprocess

import pytest

from kernel_c import ROOT
from local_sea.testing import local_sea_server, sea  # noqa: F401

# Limits on the address space, in MiB, around what two processors' worth of
# kernel threads, the libraries and four readers take: each child runs short
# somewhere else (thread starts, sessions, requests, decodes, tasks, readers).
LIMITS_MB = (180, 195, 210, 225, 240, 255, 270, 285, 300, 320, 180, 210, 240, 270, 300, 330)
THREADS, ROUNDS, ROWS = 4, 2, 1_000_000
CHILD_TIMEOUT = 60

# Aborts that are not the kernel's: Arrow's own check of an allocation made
# while a batch is handed to C, and glibc's registration of a thread's
# thread-local destructors.
NOT_THE_KERNELS = ("Check failed", "Fatal glibc error: failed to register TLS destructor")
# What a kernel fault or a lost task looked like.
KERNEL_FAULTS = ("panic", "dropped", "Download cancelled")


@pytest.fixture
def memory_limit(build_c_program):
    return build_c_program(ROOT / "tests" / "c" / "memory_limit.c", flags=("-pthread",))


def run_child(command):
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    try:
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return "hung", "", ""
    return done.returncode, done.stdout, done.stderr[-600:]


def test_memory_refused_ends_calls_with_errors_and_the_process_goes_on(sea, memory_limit):
    commands = [[str(memory_limit), str(mb), str(THREADS), str(ROUNDS), str(ROWS), sea.base_url, sea.http_path,
                 sea.token] for mb in LIMITS_MB]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(run_child, commands))
    problems = []
    for mb, (code, out, err) in zip(LIMITS_MB, outcomes):
        if code == "hung":
            problems.append(f"{mb} MiB: a call did not return within {CHILD_TIMEOUT} s")
        elif code == -signal.SIGABRT and any(text in err for text in NOT_THE_KERNELS):
            continue
        elif code != 0 or "after 0 100000" not in out.splitlines():
            problems.append(f"{mb} MiB: ended {code}: {out[-300:]} {err}")
        else:
            faults = [line for line in out.splitlines() if any(text in line for text in KERNEL_FAULTS)]
            if faults:
                problems.append(f"{mb} MiB: {faults[:3]}")
    assert problems == []
    # Memory did run short: calls ended ResourceExhausted.
    assert any(line.startswith("fail 5 ") for _, out, _ in outcomes for line in out.splitlines())
