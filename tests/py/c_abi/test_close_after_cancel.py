"""A session's close after an execution cancelled from another thread, through
both front doors: what the cancelled execution left running (the post the
service still holds, the statement's close) reaches the service before the
session's delete, and has logged by the time the close returns."""
import contextlib
import json
import os
import re
import subprocess
import sys

import pytest

from kernel_c import module_path
from local_sea.testing import local_sea_server, sea  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs one execution on a thread, cancels it from the main thread, then closes
# the session; each step waits for a line from the test. Reports the
# execution's outcome, then the kernel's records as the close returns.
CHILD = """
import json, logging, sys, threading
BASE_URL, HTTP_PATH, TOKEN, DOOR, SQL = {args!r}
records = []

def step(report):
    print(json.dumps(report), flush=True)
    sys.stdin.readline()

if DOOR == "module":
    import selvandrix_sql_kernel as kernel
    keep = logging.Handler()
    keep.emit = lambda record: records.append(record.getMessage())
    logging.getLogger("selvandrix").addHandler(keep)
    logging.getLogger("selvandrix").setLevel(logging.DEBUG)
    session = kernel.Session(BASE_URL, HTTP_PATH, access_token=TOKEN)
    statement = session.statement()
    statement.set_sql(SQL)
    canceller = statement.canceller()

    def execute():
        try:
            statement.execute()
            return "executed"
        except kernel.KernelError as error:
            return error.code

    cancel, close = canceller.cancel, session.close
else:
    import ctypes
    from kernel_c import LOG_CALLBACK, load
    from test_session_exports import declare, new_statement, open_session

    @LOG_CALLBACK
    def keep(level, target, message, user_data):
        records.append(message.decode())

    class Service:
        base_url, http_path, token = BASE_URL, HTTP_PATH, TOKEN

    lib = declare(load())
    assert lib.kernel_init_logging_callback(b"debug", keep, None) == 0
    session = open_session(lib, Service)
    stmt = new_statement(lib, session, SQL)
    canceller = ctypes.c_void_p()
    assert lib.kernel_statement_canceller_new(stmt, ctypes.byref(canceller)) == 0

    def execute():
        status = lib.kernel_statement_execute(stmt, ctypes.byref(ctypes.c_void_p()))
        return {{0: "executed", 8: "Cancelled"}}.get(status, status)

    def cancel():
        assert lib.kernel_statement_canceller_cancel(canceller, None) == 0

    def close():
        assert lib.kernel_session_close(session) == 0

outcome = []
worker = threading.Thread(target=lambda: outcome.append(execute()))
worker.start()
step("executing")
cancel()
worker.join()
step(outcome[0])
close()
step(records)
"""

RUNS_UNTIL_CANCELLED = "SELECT 1 AS x /* sea: stay_running default_wait_s=0 */"

# What the service holds when the cancel is asked for, until the session's
# close is under way; the records the statement's background work leaves.
HELD = {
    # The cancel waits for the statement's id; the execution gives up after
    # its grace, and the held post is finished in the background.
    "post": ({"method": "POST", "path": "/statements$"}, ["Canceled statement: ", "Closed statement: "]),
    # The service confirms the cancel at once; the execution gives up waiting
    # for the statement's close after its grace, and the close goes on.
    "statement close": ({"method": "DELETE", "path": "/statements/"}, ["Closed statement: "]),
}


@contextlib.contextmanager
def child(sea, door):
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    env["PYTHONPATH"] = os.pathsep.join([HERE, module_path()])
    script = CHILD.format(args=(sea.base_url, sea.http_path, sea.token, door, RUNS_UNTIL_CANCELLED))
    process = subprocess.Popen([sys.executable, "-c", script], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
        process.communicate()


def next_report(process):
    line = process.stdout.readline()
    assert line, process.stderr.read()[-2000:]
    return json.loads(line)


def go_on(process):
    process.stdin.write("\n")
    process.stdin.flush()


@pytest.mark.parametrize("door", ["module", "c"])
@pytest.mark.parametrize("held, records", HELD.values(), ids=HELD.keys())
def test_session_close_waits_for_what_a_cancelled_execution_left_running(kernel, sea, door, held, records):
    sea.script_fault(hold=True, **held)
    with child(sea, door) as process:
        assert next_report(process) == "executing"
        sea.wait_for(lambda e: e.method == "POST" and e.path.endswith("/statements"))
        go_on(process)  # cancels and waits for the execution to end
        assert next_report(process) == "Cancelled"
        go_on(process)  # closes the session
        # A close that does not wait sends its delete at once; one that waits
        # sends nothing until what the service holds is released (or its bound passes).
        with contextlib.suppress(AssertionError):
            sea.wait_for(lambda e: e.method == "DELETE" and "/sessions/" in e.path, timeout=0.5)
        sea.release_held()
        logged = next_report(process)
        go_on(process)
    requests = [e for e in sea.journal() if "/sql/" in e.path and e.method != "GET"]
    assert [(e.method, re.sub(r"(statements|sessions)/[^/]+", r"\1/{id}", e.path.split("/sql/")[1]))
            for e in requests] == [("POST", "sessions"), ("POST", "statements"), ("POST", "statements/{id}/cancel"),
                                   ("DELETE", "statements/{id}"), ("DELETE", "sessions/{id}")]
    assert max(e.answered for e in requests[:-1]) <= requests[-1].received
    [statement_id] = sea.statement_states()
    assert [r for r in logged if any(r.startswith(text + statement_id) for text in records)] == [
        text + statement_id for text in records]
    assert not [r for r in logged if "did not confirm the cancel" in r]
