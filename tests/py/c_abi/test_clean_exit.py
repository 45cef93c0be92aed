"""Clean exits: a C program that reads its result to the end and exits leaves
no statement open (the close its end started gets its grace when the library
goes); no process dies at exit while the kernel still logs; closes under way
hold the exit up for their grace once, not once per wait; a session's close
waits for the closes its statements started in the background."""
import os
import subprocess
import sys
import time

import pytest

from kernel_c import module_path
from local_sea.testing import local_sea_server, sea  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "module"))
from hostile_proxy import HostileProxy  # noqa: E402
from test_clean_ends import held_then_forwarded_if_still_wanted  # noqa: E402


def test_close_under_way_at_exit_is_finished(child, sea):
    with HostileProxy(sea) as proxy:
        proxy.take = held_then_forwarded_if_still_wanted(0.5)
        reported, _ = child(
            f"""
            from test_session_exports import ArrowArray, ArrowSchema, declare, open_session, new_statement

            class Target:
                base_url, http_path, token = {proxy.base_url!r}, {sea.http_path!r}, {sea.token!r}
            """,
            """
            declare(lib)
            session = open_session(lib, Target)
            stmt = new_statement(lib, session, "SELECT 1 AS one")
            executed, stream = ctypes.c_void_p(), ctypes.c_void_p()
            assert lib.kernel_statement_execute(stmt, ctypes.byref(executed)) == 0
            assert lib.kernel_executed_statement_get_result_stream(executed, ctypes.byref(stream)) == 0
            rows = 0
            while True:
                array, schema = ArrowArray(), ArrowSchema()
                assert lib.kernel_result_stream_next_batch(stream, ctypes.byref(array), ctypes.byref(schema)) == 0
                if not array.release:
                    break
                rows += array.length
            report(rows)  # the end started the close; the process exits now
            """,
            env={"PYTHONPATH": os.pathsep.join([HERE, ROOT])},
        )
    assert reported == [1]
    deletes = [(e.path.split("/")[-2], e.status) for e in sea.journal() if e.method == "DELETE"]
    assert ("statements", 200) in deletes


# Children that log every kernel event at debug through a Python callable (a
# ctypes log callback, or the module's bridge to Python's logging), use a
# session, leave it in their own way and return normally while the kernel's
# threads may still log: none may die at exit. Most modes die only now and
# then when a log call meets the finalising interpreter, so each runs many
# times, in parallel.
EXIT_CHILD = """
import ctypes, logging, sys, time
BASE_URL, HTTP_PATH, TOKEN, MODE, ORDER = {args!r}
c_interface = MODE in ("callback", "both")
if MODE in ("bridge", "both"):
    import selvandrix_sql_kernel as kernel
    records = []
    keep = logging.Handler()
    keep.emit = records.append
    logging.getLogger("selvandrix").addHandler(keep)
    logging.getLogger("selvandrix").setLevel(logging.DEBUG)
    session = kernel.Session(BASE_URL, HTTP_PATH, access_token=TOKEN)
    statement = session.statement()
    statement.set_sql("SELECT 1 AS one")
    module_objects = [statement.execute(), statement, session]
    del statement, session
if c_interface:
    from kernel_c import LOG_CALLBACK, load, open_result
    lib = load()
    records = [] if MODE == "callback" else records
    @LOG_CALLBACK
    def keep(level, target, message, user_data):
        records.append(message)
    if MODE == "callback":
        assert lib.kernel_init_logging_callback(b"debug", keep, None) == 0
    c_session, stmt, c_executed, stream = open_result(lib, BASE_URL, HTTP_PATH, TOKEN, "SELECT 1 AS one")
    c_closes = {{"stream": lambda: lib.kernel_result_stream_close(stream),
                "executed": lambda: lib.kernel_executed_statement_close(c_executed),
                "statement": lambda: lib.kernel_statement_close(stmt),
                "session": lambda: lib.kernel_session_close(c_session)}}
logged_at_step = None
for step in ORDER:
    if step == "count":
        logged_at_step = len(records)
    elif step == "wait":
        time.sleep(1)
    elif step == "module":
        for handle in module_objects:
            handle.close()
    elif step == "module-release-result":
        del module_objects[0]  # its close goes on in the background
    else:
        assert c_closes[step]() == 0
assert records, "nothing was logged: the child shows nothing"
print(logged_at_step, len(records), time.time(), flush=True)
"""

C_ORDER = ["stream", "executed", "statement", "session"]


def start_exit_child(sea, mode, order):
    script = EXIT_CHILD.format(args=(sea.base_url, sea.http_path, sea.token, mode, order))
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    env["PYTHONPATH"] = os.pathsep.join([HERE, module_path()])
    return subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("mode,order,delete_delay,runs", [
    pytest.param("callback", C_ORDER, None, 24, id="callback-all-closed"),
    pytest.param("callback", ["session", "stream", "executed", "statement"], None, 24, id="callback-session-first"),
    pytest.param("callback", [], None, 24, id="callback-left-open"),
    # The statement's close is still under way at exit, and logs when it ends.
    pytest.param("callback", C_ORDER, 0.3, 6, id="callback-close-under-way"),
    pytest.param("bridge", ["module"], None, 24, id="bridge-all-closed"),
    pytest.param("bridge", [], None, 24, id="bridge-left-open"),
    pytest.param("bridge", ["module"], 0.3, 6, id="bridge-close-under-way"),
    # Both front doors in one process, through the bridge: C objects closed first, or the module's.
    pytest.param("both", C_ORDER + ["module"], None, 24, id="both-c-first"),
    pytest.param("both", ["module"] + C_ORDER, 0.3, 6, id="both-module-first-close-under-way"),
])
def test_no_death_at_exit_while_the_kernel_logs(kernel, sea, mode, order, delete_delay, runs):
    if delete_delay is not None:
        sea.script_fault(method="DELETE", path="/statements/", delay=delete_delay, times=1000)
    children = [start_exit_child(sea, mode, order) for _ in range(runs)]
    deaths = []
    for child in children:
        _, stderr = child.communicate(timeout=60)
        if child.returncode != 0:
            deaths.append((child.returncode, stderr[-300:]))
    assert deaths == [], f"{len(deaths)} of {runs} children died at exit"


def test_exit_waits_for_closes_under_way_only_their_grace(kernel, sea):
    # Statement closes held far longer than the grace: whatever waits at exit
    # (the interpreter's exit, run times released while it finalises, the C
    # library's exit), the process ends within the grace, 2 s, in all.
    sea.script_fault(method="DELETE", path="/statements/", delay=8, times=100)
    modes = [("bridge", ["module-release-result"]), ("callback", C_ORDER), ("both", C_ORDER)]
    children = [start_exit_child(sea, mode, order) for mode, order in modes]
    ended = [None] * len(children)
    while None in ended:
        for i, child in enumerate(children):
            if ended[i] is None and child.poll() is not None:
                ended[i] = time.time()
        time.sleep(0.01)
    took = []
    for (mode, order), child, end in zip(modes, children, ended):
        out, err = child.communicate()
        assert child.returncode == 0, err[-2000:]
        took.append((mode, len(order), round(end - float(out.split()[-1]), 1)))
    # 2 s and a margin for a slow machine; waits of 2 s twice over took 4 s.
    assert [t for t in took if t[2] > 3.2] == []


@pytest.mark.parametrize("mode,closes", [
    pytest.param("callback", C_ORDER, id="c"),
    pytest.param("bridge", ["module-release-result", "module"], id="module"),
])
def test_session_close_waits_for_its_statements_background_closes(kernel, sea, mode, closes):
    # The service holds the statement's close 0.5 s: the session's close waits
    # for it, so the statement's delete is answered before the session's delete
    # arrives, and nothing is logged once the session's close has returned.
    sea.script_fault(method="DELETE", path="/statements/", delay=0.5, times=10)
    child = start_exit_child(sea, mode, closes + ["count", "wait"])
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err[-2000:]
    logged_at_close, logged_later, _ = out.split()
    deletes = [e for e in sea.journal() if e.method == "DELETE"]
    assert [e.path.split("/")[-2] for e in deletes] == ["statements", "sessions"]
    assert deletes[0].answered <= deletes[1].received
    assert logged_later == logged_at_close


# A Python program that loads the C library itself (not the module file),
# installs a log callback through ctypes or cffi, logs every kernel event at
# debug and ends in one of the ways a program ends while kernel work still
# logs: the callback must stop before the interpreter finalises.
FOREIGN_HOST_CHILD = """
import atexit, ctypes, sys, threading, time
from kernel_c import LIBRARY, LOG_CALLBACK, load, open_result
BASE_URL, HTTP_PATH, TOKEN, BINDING, KIND = {args!r}
lib = load(LIBRARY)
records = []
if BINDING == "cffi":
    import cffi
    ffi = cffi.FFI()
    ffi.cdef("int32_t kernel_init_logging_callback(const char*, void (*)(const char*, const char*, const char*, void*), void*);")
    c_lib = ffi.dlopen(str(LIBRARY))
    @ffi.callback("void(const char*, const char*, const char*, void*)")
    def keep(level, target, message, user_data):
        records.append(ffi.string(message))
    assert c_lib.kernel_init_logging_callback(b"debug", keep, ffi.NULL) == 0
else:
    @LOG_CALLBACK
    def keep(level, target, message, user_data):
        records.append(message)
    assert lib.kernel_init_logging_callback(b"debug", keep, None) == 0

def session_and_result(sql):
    return open_result(lib, BASE_URL, HTTP_PATH, TOKEN, sql)

def close_all(session, stmt, executed, stream):
    lib.kernel_result_stream_close(stream)
    lib.kernel_executed_statement_close(executed)
    lib.kernel_statement_close(stmt)
    lib.kernel_session_close(session)

BIG = "SELECT i, repeat('x', 100) AS pad FROM range(200000) t(i)"
if KIND == "closed":
    close_all(*session_and_result("SELECT 1 AS one"))
elif KIND == "big-result-open":
    handles = session_and_result(BIG)
elif KIND == "sys-exit":
    handles = session_and_result("SELECT 1 AS one")
    print(len(records), flush=True)
    sys.exit(0)
elif KIND == "sys-exit-in-thread":
    def run():
        global handles
        handles = session_and_result(BIG)
        sys.exit(0)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
elif KIND == "daemon-in-call":
    started = threading.Event()
    def run():
        while True:
            handles = session_and_result(BIG)
            started.set()
            close_all(*handles)
    threading.Thread(target=run, daemon=True).start()
    started.wait(30)
elif KIND == "atexit-closes":
    handles = session_and_result(BIG)
    atexit.register(close_all, *handles)
print(len(records), flush=True)
"""

FOREIGN_EXIT_KINDS = ["closed", "big-result-open", "sys-exit", "sys-exit-in-thread", "daemon-in-call", "atexit-closes"]


def test_a_python_host_of_the_c_library_ends_cleanly_however_it_ends(kernel, sea):
    # A daemon thread's call that the exit refuses or stops does not come back
    # into Python: with a buffered sys.stderr, an exception it printed there
    # could leave the stream's lock held as the interpreter flushes it.
    cases = [(binding, kind) for binding in ("ctypes", "cffi") for kind in FOREIGN_EXIT_KINDS]
    env = {k: v for k, v in os.environ.items() if k not in ("SELVANDRIX_SQL_KERNEL_LOG", "PYTHONUNBUFFERED")}
    env["PYTHONPATH"] = HERE
    children = [subprocess.Popen(
        [sys.executable, "-c", FOREIGN_HOST_CHILD.format(args=(sea.base_url, sea.http_path, sea.token) + case)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for case in cases]
    died = []
    for case, child in zip(cases, children):
        out, err = child.communicate(timeout=60)
        if child.returncode != 0 or err:
            died.append((case, child.returncode, err[-300:]))
        else:
            assert int(out.split()[-1]) > 0, f"{case}: nothing was logged, the child shows nothing"
    assert died == [], died
