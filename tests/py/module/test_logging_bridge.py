"""The bridge from kernel log events to Python logging.

The logging slot is taken once per process, so every case runs in a fresh
interpreter that talks to this process's local service.
"""
import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

DEBUG, INFO, WARNING, ERROR = logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR
KERNEL = "selvandrix.sql.kernel"
HOSTBIND = "selvandrix.sql.kernel.hostbind"
SPANS = "selvandrix_sql_kernel.logging.span"
TRACE = 5

# Helpers of every child: records of the "selvandrix" loggers are collected.
PRELUDE = """
import json, logging, sys, threading
BASE_URL, HTTP_PATH, TOKEN = sys.argv[1:4]

class Collect(logging.Handler):
    def __init__(self):
        super().__init__(1)
        self.records = []
    def emit(self, record):
        self.records.append(record)

collect = Collect()
top = logging.getLogger("selvandrix")
top.addHandler(collect)
top.propagate = False

def open_session(**kwargs):
    kwargs.setdefault("access_token", TOKEN)
    return kernel.Session(BASE_URL, HTTP_PATH, **kwargs)

def bad_login():
    try:
        open_session(access_token="not-the-token")
    except kernel.KernelError as error:
        return error.code

def run(sql):
    session = open_session(retry_min_wait_secs=1, retry_max_wait_secs=1)
    statement = session.statement()
    statement.set_sql(sql)
    try:
        return statement.execute().fetch_all_arrow().num_rows
    except kernel.KernelError as error:
        return error.code
    finally:
        session.close()

def seen(clear=True):
    records = [(r.name, r.levelno, r.getMessage()) for r in collect.records]
    if clear:
        collect.records.clear()
    return records

def report(value):
    print(json.dumps(value), flush=True)

# Waits until a record starting with `prefix` arrived: a span closes when its
# last user lets go, which may be background work of a closed session.
def until_logged(prefix, timeout=10):
    import time
    deadline = time.monotonic() + timeout
    while not any(r.getMessage().startswith(prefix) for r in collect.records) and time.monotonic() < deadline:
        time.sleep(0.01)
"""


@pytest.fixture
def child(kernel_path, sea):
    """Runs `body` after PRELUDE in a fresh interpreter; returns what it reported."""
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))

    def run(body, timeout=60, prelude=PRELUDE):
        env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
        env["PYTHONPATH"] = os.pathsep.join([kernel_path, root])
        done = subprocess.run(
            [sys.executable, "-c", prelude + textwrap.dedent(body), sea.base_url, sea.http_path, sea.token],
            capture_output=True, text=True, env=env, timeout=timeout)
        assert done.returncode == 0, done.stderr
        return [json.loads(line) for line in done.stdout.splitlines()]

    return run


def levels(records, name=KERNEL):
    return {levelno for logger, levelno, _ in records if logger == name}


def test_every_level_reaches_python_logging(child, sea):
    sea.script_fault(method="POST", path="/statements$", status=503, retry_after="0")  # a WARN before the retry
    sea.settings(inline_limit_bytes=0, chunk_rows=100, links_per_page=1)
    sea.script_fault(path="/result/chunks/", status=404, times=1000)  # ERROR events of the reader
    [bad, ok, failed, records, details] = child("""
        import selvandrix_sql_kernel as kernel
        top.setLevel(1)
        report(bad_login())
        report(run("SELECT 1"))
        report(run("SELECT * FROM sales"))
        report(seen(clear=False))
        report([(r.pathname, r.lineno, r.args, r.exc_info) for r in collect.records])
    """)
    assert (bad, ok, failed) == ("Unauthenticated", 1, "NotFound")
    assert levels(records) == {DEBUG, INFO, WARNING, ERROR}
    assert f'mapping kernel error to KernelError: HTTP 401: Invalid access token. code="Unauthenticated" ' \
           f'retryable=false' in [message for name, _, message in records if name == HOSTBIND]
    assert not any("not-the-token" in message for _, _, message in records)
    assert all(d == [None, 0, [], None] for d in details)


def test_spans_arrive_as_records_of_their_own(child):
    [every, info_up] = child(f"""
        import selvandrix_sql_kernel as kernel
        spans = logging.getLogger("{SPANS}")
        spans.addHandler(collect)
        spans.propagate = False
        spans.setLevel(1)
        run("SELECT 1")
        until_logged("close kernel.session ")
        report(seen())
        spans.setLevel(logging.INFO)
        kernel.reset_logging()
        run("SELECT 1")
        until_logged("close kernel.session ")
        report(seen())
    """)
    every = [(levelno, message) for name, levelno, message in every if name == SPANS]
    info_up = [(levelno, message) for name, levelno, message in info_up if name == SPANS]

    def verbs(records):
        return [(levelno, message.split(" ", 1)[0]) for levelno, message in records]

    # Creation and closing at the span's level (INFO), entry and exit at trace.
    assert set(verbs(every)) == {(INFO, "new"), (TRACE, "enter"), (TRACE, "exit"), (INFO, "close")}
    session = [(levelno, message) for levelno, message in every if " kernel.session " in message]
    assert verbs(session)[:2] == [(INFO, "new"), (TRACE, "enter")] and verbs(session)[-1] == (INFO, "close")
    assert verbs(session).count((TRACE, "enter")) == verbs(session).count((TRACE, "exit"))
    session_id = session[0][1].split("session_id=", 1)[1]
    assert session_id.startswith('"') and session_id.endswith('"') and len(session_id) > 2
    assert all(message.endswith(" kernel.session session_id=" + session_id) for _, message in session)
    # At INFO the Python logger lets only creation and closing through.
    assert set(verbs(info_up)) == {(INFO, "new"), (INFO, "close")}


def test_logger_level_filters_records(child, sea):
    sea.script_fault(method="POST", path="/statements$", status=503, retry_after="0")
    [records] = child("""
        import selvandrix_sql_kernel as kernel
        top.setLevel(logging.WARNING)
        bad_login()
        run("SELECT 1")
        report(seen())
    """)
    assert levels(records) == {WARNING}
    assert levels(records, HOSTBIND) == set()


def test_reset_logging_makes_a_level_change_effective(child):
    [before, raised, after_reset] = child("""
        import selvandrix_sql_kernel as kernel
        top.setLevel(logging.WARNING)
        bad_login()
        report(seen())
        top.setLevel(logging.DEBUG)
        bad_login()
        report(seen())  # the cached answers still say no
        kernel.reset_logging()
        bad_login()
        report(seen())
    """)
    assert before == [] and raised == []
    assert levels(after_reset) == {DEBUG}
    assert levels(after_reset, HOSTBIND) == {DEBUG}


# A program's own logging set-up, and whether the kernel's warnings show on
# standard error then.
@pytest.mark.parametrize("setup, shown", [
    ("", False),  # no set-up: nothing printed by logging's last resort
    ("logging.basicConfig()", True),
    ("logging.getLogger('selvandrix.sql.kernel').addHandler(logging.StreamHandler())", True),
    ("logging.basicConfig(); logging.getLogger('selvandrix.sql').setLevel(logging.ERROR)", False),
])
def test_warnings_show_only_where_the_program_sets_up_logging(child, setup, shown):
    [stderr] = child(f"""
        import io, json, logging, sys
        BASE_URL, HTTP_PATH, TOKEN = sys.argv[1:4]
        sys.stderr = io.StringIO()
        {setup}
        import selvandrix_sql_kernel as kernel
        kernel.Session(BASE_URL, HTTP_PATH, access_token=TOKEN,
                       session_conf={{"morvelkast_max_chunks_in_memory": "1000"}}).close()
        print(json.dumps(sys.stderr.getvalue()), flush=True)
    """, prelude="")
    assert ("morvelkast_max_chunks_in_memory" in stderr) == shown, stderr
    if not shown:
        assert stderr == ""


def test_slot_taken_before_import(child, tmp_path):
    log_file = tmp_path / "kernel.log"
    [status, installed, records] = child(f"""
        import ctypes, importlib.util, os
        # The module file is the C library too: taking its logging slot first
        # leaves the bridge without a facade.
        package = os.path.dirname(importlib.util.find_spec("selvandrix_sql_kernel").origin)
        library = ctypes.CDLL(os.path.join(package, "selvandrix_sql_kernel.abi3.so"))
        library.kernel_init_logging.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        report(library.kernel_init_logging(b"debug", {str(log_file).encode()!r}))
        import selvandrix_sql_kernel as kernel
        top.setLevel(1)
        report(kernel.init_logging())
        bad_login()
        report(seen())
    """)
    assert (status, installed, records) == (0, False, [])
    assert "mapping kernel error to KernelError" in log_file.read_text()


def test_python_failures_stay_in_the_bridge(child):
    [codes, rows] = child("""
        import selvandrix_sql_kernel as kernel
        def refuse(record):
            raise RuntimeError("filter failed")
        top.setLevel(1)
        top.addFilter(refuse)
        report([bad_login(), bad_login()])
        report(run("SELECT 1"))
    """)
    assert codes == ["Unauthenticated", "Unauthenticated"]
    assert rows == 1


def test_kernel_logging_from_a_handler_is_not_forwarded(child):
    [outer, nested] = child("""
        import selvandrix_sql_kernel as kernel
        class CallsKernel(logging.Handler):
            depth = 0
            outer = nested = 0
            def emit(self, record):
                if self.depth:
                    CallsKernel.nested += 1
                    return
                CallsKernel.outer += 1
                CallsKernel.depth += 1
                try:
                    bad_login()  # logs on this thread while its record is handled
                finally:
                    CallsKernel.depth -= 1
        top.setLevel(1)
        top.addHandler(CallsKernel())
        bad_login()
        report(CallsKernel.outer)
        report(CallsKernel.nested)
    """)
    assert outer > 0
    assert nested == 0


def test_interpreter_exit_while_workers_log(child, sea):
    # Worker threads keep fetching (and logging) the rest of a slow result
    # while the interpreter shuts down: the process still exits cleanly.
    sea.settings(inline_limit_bytes=0, chunk_rows=20, batch_rows=20, links_per_page=1)
    sea.script_fault(server="storage", delay=0.05, times=100000)
    sea.script_fault(path="/result/chunks/", delay=0.05, times=100000)
    [rows, logged] = child("""
        import time
        import selvandrix_sql_kernel as kernel
        top.setLevel(1)
        session = open_session()
        statement = session.statement()
        statement.set_sql("SELECT * FROM sales")
        executed = statement.execute()
        report(executed.fetch_next_batch().num_rows)
        time.sleep(0.3)
        report(len(seen()) > 0)
    """)
    assert rows == 20 and logged


# A handler whose kernel call is under way as the interpreter exits (held by
# the service, or sent to a listener that never answers), then calls again.
HANDLER_CALLS_AT_EXIT = """
import socket, time
import selvandrix_sql_kernel as kernel
CASE = sys.argv[4]
hole = socket.socket()
hole.bind(("127.0.0.1", 0))
hole.listen()
HOLE_URL = "http://127.0.0.1:%d" % hole.getsockname()[1]

class CallsKernel(logging.Handler):
    armed = False
    def emit(self, record):
        if not CallsKernel.armed:
            return
        CallsKernel.armed = False
        for _ in range(2):
            try:
                if CASE == "program-session":
                    statement = session.statement()
                    statement.set_sql("SELECT 1 AS one")
                    statement.execute()
                else:
                    kernel.Session(HOLE_URL, HTTP_PATH, access_token=TOKEN)
                report("no error")
            except kernel.KernelError as error:
                report([error.code, "the process is exiting" in str(error)])

top.setLevel(1)
top.addHandler(CallsKernel())
session = open_session()
if CASE == "own-session":
    session.close()
CallsKernel.armed = True
bad_login()  # its records reach the handler, whose call is held
time.sleep(0.5)
"""


@pytest.mark.parametrize("case", ["program-session", "own-session"])
def test_a_handler_that_calls_the_kernel_never_holds_up_the_exit(kernel_path, sea, case):
    if case == "program-session":
        sea.script_fault(method="POST", path="/statements", hold=True, times=1)
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    env["PYTHONPATH"] = kernel_path
    # A bound that only catches a hang: the exit takes about 2 s.
    done = subprocess.run(
        [sys.executable, "-c", PRELUDE + HANDLER_CALLS_AT_EXIT, sea.base_url, sea.http_path, sea.token, case],
        capture_output=True, text=True, env=env, timeout=30)
    assert done.returncode == 0, done.stderr[-2000:]
    calls = [json.loads(line) for line in done.stdout.splitlines()]
    # The call under way is stopped by the exit; the next one is refused at once.
    assert calls == [["Cancelled", True], ["Cancelled", True]]
