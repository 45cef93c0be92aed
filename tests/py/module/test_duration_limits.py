"""Session durations at the limits of what the module takes, against the local
service: a telemetry timer that never fires sleeps, and a retry keeps its wait."""
import os
import subprocess
import sys

import pytest

import selvandrix_sql_kernel

# A process that opens a session and then reports the processor time it used
# (every thread) over one second of doing nothing. A timer whose deadline
# wrapped into the past spun one core for as long as the session was open.
IDLE_SECOND = """
import os, sys, time
if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):  # as the tests' own conftest does
    sys.path.insert(0, os.environ["SELVANDRIX_KERNEL_MODULE_DIR"])
import selvandrix_sql_kernel
url, path, token, interval = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
session = selvandrix_sql_kernel.Session(url, path, access_token=token, telemetry_enabled=True,
                                        telemetry_batch_size=1000, telemetry_flush_interval_ms=interval)
before = time.process_time()
time.sleep(1)
print(time.process_time() - before, flush=True)
session.close()
"""


def test_telemetry_timer_with_an_interval_beyond_the_clock_sleeps(sea):
    intervals = [10**13, 2**63 - 1, 2**64 - 1]
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    children = [subprocess.Popen([sys.executable, "-c", IDLE_SECOND, sea.base_url, sea.http_path, sea.token,
                                  str(interval)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for interval in intervals]
    for interval, child in zip(intervals, children):
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err
        # An idle process uses milliseconds; a spinning timer most of the second.
        assert float(out) < 0.25, f"interval {interval} ms: {float(out):.2f} s of processor time in 1 s"


def test_statement_post_with_the_longest_retry_waits_is_not_repeated_without_them(sea, open_session):
    # The wait does not fit the default retry budget (900 s): the 503 ends the call at once.
    session = open_session(retry_min_wait_secs=2**64 - 1, retry_max_wait_secs=2**64 - 1, retry_max_attempts=3)
    sea.script_fault(method="POST", path="/statements$", status=503, retry_after=1, times=10)
    statement = session.statement()
    statement.set_sql("SELECT 1")
    with pytest.raises(selvandrix_sql_kernel.KernelError, match="retry timeout exceeded after 1 attempts"):
        statement.execute()
    assert len([e for e in sea.journal("api") if e.method == "POST" and e.path.endswith("/statements")]) == 1


def test_telemetry_export_with_the_longest_retry_delay_is_not_repeated_without_it(sea, open_session):
    # Every export fails; its retry wait does not fit the close flush timeout, so
    # each batch is sent once (a retry repeats the batch's body).
    sea.script_fault(path="/telemetry-ext$", status=503, times=100)
    session = open_session(telemetry_enabled=True, telemetry_batch_size=1, telemetry_max_retries=3,
                           telemetry_retry_delay_ms=2**64 - 1, telemetry_close_flush_timeout_ms=1000,
                           telemetry_circuit_breaker_enabled=False)
    sea.wait_for(lambda e: e.path == "/telemetry-ext")
    session.close()
    bodies = [e.body for e in sea.journal("api") if e.path == "/telemetry-ext"]
    assert len(bodies) == len(set(bodies)) >= 1
