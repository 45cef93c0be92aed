"""Durations at the limits of their C types, against the local service: a
telemetry timer that never fires sleeps, a connection test waits for its
statement, and a retry keeps its wait."""
import os
import subprocess
import sys
import textwrap
import time
from ctypes import byref, c_void_p

import pytest

from local_sea.testing import local_sea_server, sea  # noqa: F401
from test_session_exports import declare, error_of, new_statement, open_session

HERE = os.path.dirname(os.path.abspath(__file__))
UINT64_MAX = 2**64 - 1
# The first millisecond count that a nanosecond count cannot hold.
BEYOND_NANOSECONDS_MS = 9_223_372_036_855

# A process that opens a session and then reports the processor time it used
# (every thread) over one second of doing nothing. A timer whose deadline
# wrapped into the past spun one core for as long as the session was open.
IDLE_SECOND = """
import ctypes, sys, time
from ctypes import byref, c_void_p
from kernel_c import load, new_config
lib = load()
lib.kernel_session_open.argtypes = [c_void_p, ctypes.POINTER(c_void_p)]
lib.kernel_session_close.argtypes = [c_void_p]
url, path, token, interval = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
config = new_config(lib)
assert lib.kernel_session_config_set_http_path(config, url.encode(), path.encode()) == 0
assert lib.kernel_session_config_set_auth_pat(config, token.encode()) == 0
assert lib.kernel_session_config_set_telemetry_config(config, True, 1000, interval, 0, 10, 1000) == 0
session = c_void_p()
assert lib.kernel_session_open(config, byref(session)) == 0
before = time.process_time()
time.sleep(1)
print(time.process_time() - before, flush=True)
assert lib.kernel_session_close(session) == 0
"""


@pytest.fixture
def lib(kernel):
    return declare(kernel)


def test_telemetry_timer_with_an_interval_beyond_the_clock_sleeps(sea):
    intervals = [BEYOND_NANOSECONDS_MS, UINT64_MAX - 1, UINT64_MAX]
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    env["PYTHONPATH"] = HERE
    children = [subprocess.Popen([sys.executable, "-c", IDLE_SECOND, sea.base_url, sea.http_path, sea.token,
                                  str(interval)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for interval in intervals]
    for interval, child in zip(intervals, children):
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err
        # An idle process uses milliseconds; a spinning timer most of the second.
        assert float(out) < 0.25, f"interval {interval} ms: {float(out):.2f} s of processor time in 1 s"


@pytest.mark.parametrize("timeout_secs", [9_223_372_036, UINT64_MAX])
def test_connection_test_with_the_longest_limits_waits_for_its_statement(lib, sea, timeout_secs):
    session = open_session(lib, sea)
    try:
        sea.script_statement(sql_contains="SELECT 1", delay=1)
        started = time.monotonic()
        assert lib.kernel_session_test(session, timeout_secs) == 0, error_of(lib)
        assert time.monotonic() - started >= 0.9  # the service held the statement that long
    finally:
        lib.kernel_session_close(session)


@pytest.mark.parametrize("overall_timeout_ms, status", [
    (0, 6),            # the default budget (900 s) cannot hold the wait: the 503 ends the call at once
    (UINT64_MAX, 7),   # the wait fits the budget: the client deadline ends it, Timeout
])
def test_statement_post_with_the_longest_retry_waits_is_not_repeated_without_them(lib, sea, overall_timeout_ms,
                                                                                 status):
    session = open_session(lib, sea, retry_config=(UINT64_MAX, UINT64_MAX, 3, overall_timeout_ms))
    try:
        sea.script_fault(method="POST", path="/statements$", status=503, retry_after=1, times=10)
        statement = new_statement(lib, session, "SELECT 1")
        executed = c_void_p()
        assert lib.kernel_statement_execute_with_timeout_ms(statement, 1500, byref(executed)) == status
        assert lib.kernel_statement_close(statement) == 0
        assert len([e for e in sea.journal("api") if e.method == "POST" and e.path.endswith("/statements")]) == 1
    finally:
        lib.kernel_session_close(session)


def test_telemetry_export_with_the_longest_retry_delay_is_not_repeated_without_it(lib, sea):
    # Every export fails; its retry wait does not fit the close flush timeout, so
    # each batch is sent once (a retry repeats the batch's body).
    sea.script_fault(path="/telemetry-ext$", status=503, times=100)
    session = open_session(lib, sea, telemetry_config=(True, 1, 3_600_000, 3, UINT64_MAX, 1000),
                           telemetry_circuit_breaker_config=(False, 0, 0))
    sea.wait_for(lambda e: e.path == "/telemetry-ext")
    assert lib.kernel_session_close(session) == 0
    bodies = [e.body for e in sea.journal("api") if e.path == "/telemetry-ext"]
    assert len(bodies) == len(set(bodies)) >= 1
