"""A thread refused every allocation from its start: it gives up without
ending the process. The log delivery thread drops the record and the call goes
on; a run-time thread fails the open that needed it with ResourceExhausted,
through either front door; so does a caller's own thread at its first call.
Each case runs in a child process with a preloaded shim that refuses memory on
the thread of that name."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from preload import REFUSED_ON_NAMED_THREAD, preload_environment

CHILD_TIMEOUT = 120

PROLOGUE = """
import ctypes, json, os, sys, threading
if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):
    sys.path.insert(0, os.environ["SELVANDRIX_KERNEL_MODULE_DIR"])
import selvandrix_sql_kernel as k
URL, HTTP_PATH, TOKEN = sys.argv[1:4]

def report(value):
    print(json.dumps(value), flush=True)
"""

REFUSED = 'failed to start thread "{}": Cannot allocate memory'

# A session's configuration made for the C door's open.
C_SESSION_OPEN = textwrap.dedent("""
    from ctypes import POINTER, byref, c_char_p, c_int32, c_void_p
    lib = ctypes.CDLL(os.path.join(os.path.dirname(k.__file__), "selvandrix_sql_kernel.abi3.so"))
    lib.kernel_session_config_new.argtypes = [POINTER(c_void_p)]
    lib.kernel_session_config_set_http_path.argtypes = [c_void_p, c_char_p, c_char_p]
    lib.kernel_session_config_set_auth_pat.argtypes = [c_void_p, c_char_p]
    lib.kernel_session_open.argtypes = [c_void_p, POINTER(c_void_p)]
    class ErrorInfo(ctypes.Structure):
        _fields_ = [("code", c_int32), ("message", c_char_p), ("sql_state", c_char_p),
                    ("vendor_code", c_int32), ("http_status", ctypes.c_uint16),
                    ("retryable", ctypes.c_bool), ("query_id", c_char_p)]
    config, session = c_void_p(), c_void_p()
    assert lib.kernel_session_config_new(byref(config)) == 0
    assert lib.kernel_session_config_set_http_path(config, URL.encode(), HTTP_PATH.encode()) == 0
    assert lib.kernel_session_config_set_auth_pat(config, TOKEN.encode()) == 0
""")

CASES = {
    # The statement's first post gets a 503: its retry's warning is a record
    # for the log thread, which cannot make its Python state.
    "log thread": ("qvx-sql-log", """
        s = k.Session(URL, HTTP_PATH, access_token=TOKEN)
        statement = s.statement()
        statement.set_sql("SELECT 1 AS a")
        report(statement.execute().fetch_all_arrow().to_pylist())
    """, [[{"a": 1}]]),
    # A starting thread is named "kernel-starting" until its set-up is done:
    # every allocation of the run time's first thread's set-up is refused.
    "python session": ("kernel-starting", """
        try:
            k.Session(URL, HTTP_PATH, access_token=TOKEN)
            report("opened")
        except k.KernelError as error:
            report([error.code, error.message])
    """, [["ResourceExhausted", REFUSED.format("qvx-sql-kernel")]]),
    "c session": ("kernel-starting", C_SESSION_OPEN + textwrap.dedent("""
        status = lib.kernel_session_open(config, byref(session))
        info = ErrorInfo()
        lib.kernel_get_last_error(byref(info))
        report([status, info.message.decode()])
    """), [[5, REFUSED.format("kernel-c-abi")]]),
}


@pytest.fixture(scope="module")
def refusing_shim(tmp_path_factory):
    return preload_environment(tmp_path_factory.mktemp("shim"), "refuse_on_thread", REFUSED_ON_NAMED_THREAD)


def run_refused(sea, refusing_shim, thread, body, expected):
    try:
        done = subprocess.run([sys.executable, "-c", PROLOGUE + textwrap.dedent(body),
                               sea.base_url, sea.http_path, sea.token],
                              capture_output=True, text=True, timeout=CHILD_TIMEOUT,
                              env={**os.environ, **refusing_shim, "REFUSED_THREAD": thread})
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not end within {CHILD_TIMEOUT} s")
    assert done.returncode == 0, done.stderr[-3000:]
    assert [json.loads(line) for line in done.stdout.splitlines()] == expected
    refusals = [line for line in done.stderr.splitlines() if line.startswith("refused ")]
    assert refusals and refusals[-1] != "refused 0 allocations", done.stderr[-3000:]


@pytest.mark.parametrize("case", CASES)
def test_a_kernel_thread_refused_memory_from_its_start_ends_alone(sea, refusing_shim, case):
    thread, body, expected = CASES[case]
    sea.script_fault(method="POST", path="/statements$", status=503, retry_after="0")
    run_refused(sea, refusing_shim, thread, body, expected)


# A caller's thread names itself and opens a session: from its name on, every
# allocation of the thread is refused, so its first call into the kernel cannot
# make the thread's thread-local storage. The thread keeps its outcome in a
# slot made before (a new object could need memory), and the main thread, whose
# memory is not refused, reports it and goes on to read a row. Python's own
# small objects come from its own pools, not from malloc: the call is reached.
FIRST_CALL = """
    libc = ctypes.CDLL(None)
    outcome = [None]

    def first_call():
        libc.prctl(15, b"first-call")  # PR_SET_NAME
        try:
            outcome[0] = open_session()
        except MemoryError:
            outcome[0] = "MemoryError"
        except k.KernelError as error:
            outcome[0] = error.code

    thread = threading.Thread(target=first_call)
    thread.start()
    thread.join()
    report(outcome[0])
    statement = k.Session(URL, HTTP_PATH, access_token=TOKEN).statement()
    statement.set_sql("SELECT 1 AS a")
    report(statement.execute().fetch_all_arrow().to_pylist())
"""

# Refused even the KernelError's memory, the module raises MemoryError; the C
# door returns ResourceExhausted (5).
FIRST_CALLS = {
    "python": (textwrap.dedent("""
        def open_session():
            k.Session(URL, HTTP_PATH, access_token=TOKEN)
            return "opened"
    """), "MemoryError"),
    "c": (C_SESSION_OPEN + textwrap.dedent("""
        def open_session():
            return lib.kernel_session_open(config, byref(session))
    """), 5),
}


@pytest.mark.parametrize("door", FIRST_CALLS)
def test_a_callers_thread_refused_memory_at_its_first_call_fails_the_call(sea, refusing_shim, door):
    setup, expected = FIRST_CALLS[door]
    run_refused(sea, refusing_shim, "first-call", setup + textwrap.dedent(FIRST_CALL),
                [expected, [{"a": 1}]])
