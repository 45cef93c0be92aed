"""Many callers at once, results held open, and threads the system refuses:
every call returns, or fails with a clear error. Each case runs in a child
process, so that a call that never returns fails the test instead of hanging
the suite."""
import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

from preload import preload_environment

# A hang shows as a failure; the passing runs take some seconds.
CHILD_TIMEOUT = 120

# Five rows in three inline chunks when links are off.
INLINE_SQL = "SELECT range AS i FROM range(5) /* sea: inline_limit_bytes=0 chunk_rows=2 */"
# One chunk held in memory: a reader that fetched ahead has to wait for the consumer.
INLINE_ONLY = {"morvelkast_enabled": "false", "inline_max_chunks_in_memory": "1"}

PROLOGUE = """
import json, os, sys, threading
if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):
    sys.path.insert(0, os.environ["SELVANDRIX_KERNEL_MODULE_DIR"])
import selvandrix_sql_kernel as k

def session(**kwargs):
    return k.Session(URL, HTTP_PATH, access_token=TOKEN, **kwargs)

def run(s, sql):
    statement = s.statement()
    statement.set_sql(sql)
    return statement, statement.execute()

def report(value):
    print(json.dumps(value), flush=True)

# The C interface, through the module file itself.
import ctypes
from ctypes import POINTER, byref, c_char_p, c_int32, c_int64, c_void_p
lib = ctypes.CDLL(os.path.join(os.path.dirname(k.__file__), "selvandrix_sql_kernel.abi3.so"))
for name, args in {
    "kernel_session_config_new": [POINTER(c_void_p)],
    "kernel_session_config_set_http_path": [c_void_p, c_char_p, c_char_p],
    "kernel_session_config_set_auth_pat": [c_void_p, c_char_p],
    "kernel_session_config_set_session_conf": [c_void_p, c_char_p, c_char_p],
    "kernel_session_open": [c_void_p, POINTER(c_void_p)],
    "kernel_session_new_statement": [c_void_p, POINTER(c_void_p)],
    "kernel_statement_set_sql": [c_void_p, c_char_p],
    "kernel_statement_execute": [c_void_p, POINTER(c_void_p)],
    "kernel_executed_statement_get_result_stream": [c_void_p, POINTER(c_void_p)],
    "kernel_result_stream_next_batch": [c_void_p, c_void_p, c_void_p],
}.items():
    getattr(lib, name).argtypes, getattr(lib, name).restype = args, c_int32

class ErrorInfo(ctypes.Structure):
    _fields_ = [("code", c_int32), ("message", c_char_p), ("sql_state", c_char_p), ("vendor_code", c_int32),
                ("http_status", ctypes.c_uint16), ("retryable", ctypes.c_bool), ("query_id", c_char_p)]

class CallFailed(Exception):
    def __init__(self, status):
        info = ErrorInfo()
        lib.kernel_get_last_error(byref(info))
        self.status, self.message = status, info.message.decode()

def c_call(fn, *args):
    status = fn(*args)
    if status != 0:
        raise CallFailed(status)

def c_open_session(**session_conf):
    config, session = c_void_p(), c_void_p()
    c_call(lib.kernel_session_config_new, byref(config))
    c_call(lib.kernel_session_config_set_http_path, config, URL.encode(), HTTP_PATH.encode())
    c_call(lib.kernel_session_config_set_auth_pat, config, TOKEN.encode())
    for key, value in session_conf.items():
        c_call(lib.kernel_session_config_set_session_conf, config, key.encode(), value.encode())
    c_call(lib.kernel_session_open, config, byref(session))
    return session

def c_execute(session, sql):
    stmt, executed = c_void_p(), c_void_p()
    c_call(lib.kernel_session_new_statement, session, byref(stmt))
    c_call(lib.kernel_statement_set_sql, stmt, sql.encode())
    c_call(lib.kernel_statement_execute, stmt, byref(executed))
    return stmt, executed

def c_stream(executed):
    stream = c_void_p()
    c_call(lib.kernel_executed_statement_get_result_stream, executed, byref(stream))
    return stream

# The rows of the next batch (its C data left unreleased), None at the end.
def c_next_batch_rows(stream):
    array, schema = ctypes.create_string_buffer(80), ctypes.create_string_buffer(72)  # ArrowArray, ArrowSchema
    c_call(lib.kernel_result_stream_next_batch, stream, array, schema)
    if c_void_p.from_buffer(array, 64).value is None:  # no release callback: the end
        return None
    return c_int64.from_buffer(array, 0).value

def c_rows_left(stream):
    rows = 0
    while (batch := c_next_batch_rows(stream)) is not None:
        rows += batch
    return rows
"""


def run_child(sea, body, env=None, before_import=""):
    """Runs `body` after PROLOGUE (and `before_import` before it) in a fresh
    interpreter; gives what it reported."""
    script = f"URL, HTTP_PATH, TOKEN = {sea.base_url!r}, {sea.http_path!r}, {sea.token!r}\n"
    script += textwrap.dedent(before_import) + PROLOGUE + textwrap.dedent(body)
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=CHILD_TIMEOUT, env={**os.environ, **(env or {})})
    except subprocess.TimeoutExpired:
        done = None
    if done is None:
        pytest.fail(f"a call did not return within {CHILD_TIMEOUT} s")
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def statement_posts(sea):
    return [e for e in sea.journal() if e.method == "POST" and e.path.endswith("/statements")]


# What a thousand callers at once need, measured on 8 processors with the
# default thread stack of 8 MiB (the size of the kernel's threads and of the
# local service's): the child passed with an address space of 10,000,000 KiB
# and ran out of it starting threads with 9,000,000 (its peak with no limit:
# 12.2 GiB, 1,530 threads); the local service, in this process, took up to
# 4.5 GiB more than it held before. Together with the local service at most
# 2,100 threads were seen at once. (It passed with 256 descriptors.)
THOUSAND_CALLERS_CHILD_GIB, THOUSAND_CALLERS_SERVICE_GIB, THOUSAND_CALLERS_THREADS = 11, 6, 4096


def held_address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))


def limits_short_of(address_space, threads):
    """What the soft limits of this process (which its children inherit) do
    not allow of what a test needs: an address space of `address_space`
    bytes for one process and `threads` threads of this user (no limit on
    them binds root)."""
    short = []
    soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    if soft != resource.RLIM_INFINITY and soft < address_space:
        short.append(f"{address_space >> 10} KiB of address space (ulimit -v is {soft >> 10})")
    soft = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    if os.geteuid() != 0 and soft != resource.RLIM_INFINITY and soft < threads:
        short.append(f"{threads} threads of this user (ulimit -u is {soft})")
    return short


def test_a_thousand_threads_executing_at_once_on_one_session_all_return(sea):
    short = limits_short_of(max(THOUSAND_CALLERS_CHILD_GIB << 30,
                                held_address_space() + (THOUSAND_CALLERS_SERVICE_GIB << 30)),
                            THOUSAND_CALLERS_THREADS)
    if short:
        pytest.skip(f"a thousand callers at once need {', '.join(short)}")
    # More callers than the blocking pool has threads, each holding one while
    # its statement's POST is held by the service.
    reported = run_child(sea, """
        s = session()
        outcomes = []
        def call():
            try:
                statement, executed = run(s, "SELECT 7 AS a /* sea: delay=0.5 */")
                outcomes.append(executed.fetch_all_arrow().to_pylist())
            except k.KernelError as error:
                outcomes.append(error.code)
        threading.stack_size(256 * 1024)
        threads = [threading.Thread(target=call) for _ in range(1000)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        report([len(outcomes), sorted({json.dumps(o) for o in outcomes})])
        s.close()
    """)
    assert reported == [[1000, [json.dumps([{"a": 7}])]]]
    assert len(statement_posts(sea)) == 1000


# Each result read one batch and was kept open, its later chunks unread; then
# one more execute (in C on another session: the C interface's run time is
# the process's), and the held results read on.
OPEN_INLINE_RESULTS = {
    "python": f"""
        s = session(session_conf={INLINE_ONLY!r})
        held = []
        for _ in range(1000):
            statement, executed = run(s, {INLINE_SQL!r})
            assert executed.fetch_next_batch().num_rows == 2
            held.append((statement, executed))
        statement, executed = run(s, "SELECT 8 AS a")
        report(executed.fetch_all_arrow().num_rows)
        report(sorted({{executed.fetch_all_arrow().num_rows for _, executed in held}}))
    """,
    "c": f"""
        session = c_open_session(**{INLINE_ONLY!r})
        held = []
        for _ in range(1000):
            stmt, executed = c_execute(session, {INLINE_SQL!r})
            stream = c_stream(executed)
            assert c_next_batch_rows(stream) == 2
            held.append((stmt, executed, stream))
        stmt, executed = c_execute(c_open_session(), "SELECT 8 AS a")
        report(c_rows_left(c_stream(executed)))
        report(sorted({{c_rows_left(stream) for *_, stream in held}}))
    """,
}


@pytest.mark.parametrize("front_door", OPEN_INLINE_RESULTS)
def test_a_thousand_open_inline_results_do_not_stop_the_next_execute(sea, front_door):
    assert run_child(sea, OPEN_INLINE_RESULTS[front_door]) == [1, [3]]


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

/* Set through ctypes: while non-zero, no thread can be started. */
int refuse_threads = 0;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (__atomic_load_n(&refuse_threads, __ATOMIC_SEQ_CST)) return EAGAIN;
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "pthread_create");
  return real(thread, attr, start, arg);
}
"""


@pytest.fixture
def refusing_threads(tmp_path):
    """Environment that preloads a library whose `refuse_threads` switch makes
    every thread start fail as a process limit on threads does."""
    return preload_environment(tmp_path, "refuse_threads", SHIM)


# A thread start fails while `switch` is set: an execute on a session opened
# before fails with ResourceExhausted (opening a Python Session, which starts
# its run time's threads, fails too); once it is cleared, the open session's
# next execute runs.
REFUSED_THREADS = {
    "python": """
        s = session()
        switch.value = 1
        try:
            session()
            report("no error")
        except k.KernelError as error:
            report([error.code, error.message])
        try:
            run(s, "SELECT 1 AS a")
            report("no error")
        except k.KernelError as error:
            report([error.code, error.message])
        switch.value = 0
        statement, executed = run(s, "SELECT 2 AS a")
        report(executed.fetch_all_arrow().num_rows)
    """,
    "c": """
        session = c_open_session()
        switch.value = 1
        try:
            c_execute(session, "SELECT 1 AS a")
            report("no error")
        except CallFailed as failed:
            report([{5: "ResourceExhausted"}.get(failed.status, failed.status), failed.message])
        switch.value = 0
        stmt, executed = c_execute(session, "SELECT 2 AS a")
        report(c_rows_left(c_stream(executed)))
    """,
}
REFUSED = 'failed to start thread "{}": Resource temporarily unavailable'
REFUSED_REPORTS = {
    "python": [["ResourceExhausted", REFUSED.format("qvx-sql-kernel")],
               ["ResourceExhausted", REFUSED.format("qvx-sql-kernel")], 1],
    "c": [["ResourceExhausted", REFUSED.format("kernel-c-abi")], 1],
}


@pytest.mark.parametrize("front_door", REFUSED_THREADS)
def test_a_thread_that_cannot_be_started_fails_its_call_and_later_calls_run(sea, refusing_threads, front_door):
    reported = run_child(sea, 'switch = ctypes.c_int.in_dll(ctypes.CDLL(None), "refuse_threads")\n'
                         + textwrap.dedent(REFUSED_THREADS[front_door]), env=refusing_threads)
    assert reported == REFUSED_REPORTS[front_door]


def test_the_c_interfaces_first_session_open_without_threads_fails_resource_exhausted(sea, refusing_threads):
    # The C interface's run time is built by the process's first session open.
    switch = 'switch = ctypes.c_int.in_dll(ctypes.CDLL(None), "refuse_threads")\n'
    reported = run_child(sea, switch + textwrap.dedent("""
        switch.value = 1
        try:
            c_open_session()
            report("no error")
        except CallFailed as failed:
            report([failed.status, failed.message])
        switch.value = 0
        stmt, executed = c_execute(c_open_session(), "SELECT 2 AS a")
        report(c_rows_left(c_stream(executed)))
    """), env=refusing_threads)
    assert reported == [[5, REFUSED.format("kernel-c-abi")], 1]


# Five chunks of ten rows, every link in the first answer.
LINKED_SQL = "SELECT range AS i FROM range(50) /* sea: inline_limit_bytes=0 chunk_rows=10 links_per_page=100 */"

# Every kernel record goes to on_record(message), which a child's body
# defines: through the C log callback, which runs at once on the thread that
# logs. It takes the log slot before the module's import can. One processor:
# a run time has one worker thread.
RECORDS_TO_ON_RECORD = """
    import ctypes, importlib.util, os, sys, threading
    from ctypes import c_char_p, c_void_p
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):
        sys.path.insert(0, os.environ["SELVANDRIX_KERNEL_MODULE_DIR"])
    refusing = ctypes.c_int.in_dll(ctypes.CDLL(None), "refuse_threads")
    on_record = lambda message: None
    callback = ctypes.CFUNCTYPE(None, c_char_p, c_char_p, c_char_p, c_void_p)(
        lambda level, target, message, user_data: on_record(message))
    package = os.path.dirname(importlib.util.find_spec("selvandrix_sql_kernel").origin)
    kernel_file = ctypes.CDLL(os.path.join(package, "selvandrix_sql_kernel.abi3.so"))
    kernel_file.kernel_init_logging_callback.argtypes = [c_char_p, c_void_p, c_void_p]
    assert kernel_file.kernel_init_logging_callback(b"debug", ctypes.cast(callback, c_void_p), None) == 0
"""

# Thread starts are refused from the moment the reader of LINKED_SQL is
# built: the first read (the result's schema) waits for the reader's first
# task and chunk 0's download, both queued behind the busy worker, and neither
# gets a thread. In C the worker is busy running the execute itself; in
# Python it is held in the log callback by the background close of an earlier
# result. Then threads come again, and the next execute reads every row.
REFUSED_READER = {
    "python": """
        held, release = threading.Event(), threading.Event()
        def on_record(message):
            if message.startswith(b"Closing statement at") and not held.is_set():
                held.set()
                release.wait()
            elif message.startswith(b"Creating Morvelkast reader:"):
                refusing.value = 1
        s = session()
        statement, executed = run(s, "SELECT 1 AS a")
        executed.fetch_all_arrow()  # the end of an inline result closes it, on the worker
        held.wait()
        try:
            run(s, LINKED_SQL)
            report("no error")
        except k.KernelError as error:
            report([error.code, error.message])
        on_record = lambda message: None
        refusing.value = 0
        release.set()
        statement, executed = run(s, LINKED_SQL)
        report(executed.fetch_all_arrow().num_rows)
    """,
    "c": """
        def on_record(message):
            if message.startswith(b"Creating Morvelkast reader:"):
                refusing.value = 1
        session = c_open_session()
        try:
            c_execute(session, LINKED_SQL)
            report("no error")
        except CallFailed as failed:
            report([{5: "ResourceExhausted"}.get(failed.status, failed.status), failed.message])
        on_record = lambda message: None
        refusing.value = 0
        stmt, executed = c_execute(session, LINKED_SQL)
        report(c_rows_left(c_stream(executed)))
    """,
}


@pytest.mark.parametrize("front_door", REFUSED_READER)
def test_downloads_that_get_no_thread_fail_the_read_resource_exhausted(sea, refusing_threads, front_door):
    body = f"LINKED_SQL = {LINKED_SQL!r}\n" + textwrap.dedent(REFUSED_READER[front_door])
    reported = run_child(sea, body, env=refusing_threads, before_import=RECORDS_TO_ON_RECORD)
    thread = {"python": "qvx-sql-kernel", "c": "kernel-c-abi"}[front_door]
    assert reported == [["ResourceExhausted", REFUSED.format(thread)], 50]
