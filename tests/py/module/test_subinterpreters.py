"""Sub-interpreters: one that shares the main interpreter's lock may use the
module and be destroyed, and the process goes on (the kernel still serves the
main interpreter) and exits cleanly; one with a lock of its own is refused at
the import. pyarrow loads into one interpreter of a process only: where the
module's use needs a second one, the import fails with pyarrow's ImportError,
and the main interpreter then reaches the kernel through the C interface of
the same module file. Each case runs in a fresh process, under a time limit
that turns a hang into a failure."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent
C_ABI_TESTS = HERE.parent / "c_abi"

try:
    import _interpreters  # noqa: F401
    HAS_SUBINTERPRETERS = True
except ImportError:
    try:
        import _xxsubinterpreters  # noqa: F401
        HAS_SUBINTERPRETERS = True
    except ImportError:
        HAS_SUBINTERPRETERS = False

pytestmark = pytest.mark.skipif(
    sys.version_info < (3, 12) or not HAS_SUBINTERPRETERS,
    reason=f"sub-interpreters that share the main interpreter's lock come with CPython 3.12 (this is "
    f"{sys.version_info.major}.{sys.version_info.minor}); on 3.11 `import pyarrow` does not return in one")

PRELUDE = """
import json, sys
try:
    import _interpreters as interpreters

    def new_interpreter(isolated=False):
        return interpreters.create("isolated" if isolated else "legacy")
except ImportError:
    import _xxsubinterpreters as interpreters

    def new_interpreter(isolated=False):
        return interpreters.create(isolated=isolated)

SETTINGS = {settings!r}
USE_MODULE = {use_module!r}
LOAD_MODULE_FILE = {load_module_file!r}

def run_in(interpreter, code):
    failure = interpreters.run_string(interpreter, "SETTINGS = " + repr(SETTINGS) + "\\n" + code)
    assert failure is None, failure  # 3.13 returns what was raised; 3.12 raises

def report(value):
    print(json.dumps(value), flush=True)

def read_row_through_the_c_interface():
    # The module file's C interface, loaded with ctypes: no pyarrow needed.
    import ctypes
    from kernel_c import load, open_result
    lib = load()
    handle = ctypes.c_void_p
    for name, args in [("kernel_session_open", [handle, ctypes.POINTER(handle)]),
                       ("kernel_session_new_statement", [handle, ctypes.POINTER(handle)]),
                       ("kernel_statement_set_sql", [handle, ctypes.c_char_p]),
                       ("kernel_statement_execute", [handle, ctypes.POINTER(handle)]),
                       ("kernel_executed_statement_get_result_stream", [handle, ctypes.POINTER(handle)]),
                       ("kernel_result_stream_next_batch", [handle, ctypes.c_void_p, ctypes.c_void_p]),
                       ("kernel_result_stream_close", [handle]), ("kernel_executed_statement_close", [handle]),
                       ("kernel_statement_close", [handle]), ("kernel_session_close", [handle])]:
        getattr(lib, name).argtypes, getattr(lib, name).restype = args, ctypes.c_int32
    session, statement, executed, stream = open_result(
        lib, SETTINGS["base_url"], SETTINGS["http_path"], SETTINGS["token"], "SELECT 7 AS seven")
    # An Arrow C array begins with its length; 80 bytes hold an array or a schema.
    array, schema = ctypes.create_string_buffer(80), ctypes.create_string_buffer(80)
    assert lib.kernel_result_stream_next_batch(stream, array, schema) == 0
    for close, handle in [(lib.kernel_result_stream_close, stream), (lib.kernel_executed_statement_close, executed),
                          (lib.kernel_statement_close, statement), (lib.kernel_session_close, session)]:
        assert close(handle) == 0
    return ctypes.c_int64.from_buffer(array).value
"""

# Run inside a sub-interpreter: imports the package, opens a Session, runs a
# query or not, closes, and reports what it saw (or the import's refusal).
USE_MODULE = """
import json, logging
records = []
if SETTINGS["handler"]:
    handler = logging.Handler()
    handler.emit = lambda record: records.append(record.name)
    logging.getLogger("selvandrix").addHandler(handler)
    logging.getLogger("selvandrix").setLevel(logging.DEBUG)
try:
    import selvandrix_sql_kernel as kernel
except ImportError as error:
    print(json.dumps({"refused": str(error)}), flush=True)
else:
    session = kernel.Session(SETTINGS["base_url"], SETTINGS["http_path"], access_token=SETTINGS["token"])
    rows = None
    if SETTINGS["query"]:
        statement = session.statement()
        statement.set_sql("SELECT 42 AS answer")
        rows = statement.execute().fetch_all_arrow().column(0).to_pylist()
    session.close()
    print(json.dumps({"rows": rows, "logged": len(records) > 0}), flush=True)
"""

# Run inside a sub-interpreter: loads the module file itself, the package's
# import of pyarrow left out, and reports the refusal.
LOAD_MODULE_FILE = """
import importlib.util, json
spec = importlib.util.spec_from_file_location("selvandrix_sql_kernel", SETTINGS["module_file"])
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    print(json.dumps(str(error)), flush=True)
"""


def run_child(sea, body, **settings):
    settings.update(base_url=sea.base_url, http_path=sea.http_path, token=sea.token)
    prelude = PRELUDE.format(settings=settings, use_module=USE_MODULE, load_module_file=LOAD_MODULE_FILE)
    script = textwrap.dedent(prelude) + textwrap.dedent(body)
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    module_dir = os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR")
    paths = [module_dir] if module_dir else []
    env["PYTHONPATH"] = os.pathsep.join(paths + [str(C_ABI_TESTS)])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line) for line in done.stdout.splitlines()]


USED = {"rows": [42], "logged": True}


@pytest.mark.parametrize("query,handler,destroy,expected", [
    pytest.param(True, True, True, USED, id="query-logged-to-a-handler"),
    pytest.param(True, False, True, {"rows": [42], "logged": False}, id="query-logging-not-set-up"),
    pytest.param(False, True, True, {"rows": None, "logged": True}, id="session-only"),
    # The main interpreter's exit meets the sub-interpreter still there.
    pytest.param(True, True, False, USED, id="left-alive-at-exit"),
])
def test_sub_interpreter_that_used_the_module_is_destroyed_and_the_process_goes_on(sea, query, handler, destroy,
                                                                                   expected):
    reported = run_child(sea, """
        sub = new_interpreter()
        run_in(sub, USE_MODULE)
        if SETTINGS["destroy"]:
            interpreters.destroy(sub)
        report(read_row_through_the_c_interface())
    """, query=query, handler=handler, destroy=destroy)
    assert reported == [expected, 1]


def test_second_sub_interpreter_is_refused_by_pyarrow_and_both_are_destroyed(sea):
    reported = run_child(sea, """
        for _ in range(2):
            sub = new_interpreter()
            run_in(sub, USE_MODULE)
            interpreters.destroy(sub)
        report(read_row_through_the_c_interface())
    """, query=True, handler=True)
    assert reported[0] == USED
    assert "one interpreter per process" in reported[1]["refused"]
    assert reported[2] == 1


def test_main_interpreter_first_then_a_refused_sub_interpreter(sea):
    reported = run_child(sea, """
        import logging
        import selvandrix_sql_kernel as kernel
        records = []
        handler = logging.Handler()
        handler.emit = lambda record: records.append(record.name)
        logging.getLogger("selvandrix").addHandler(handler)
        logging.getLogger("selvandrix").setLevel(logging.DEBUG)

        def answer():
            session = kernel.Session(SETTINGS["base_url"], SETTINGS["http_path"], access_token=SETTINGS["token"])
            statement = session.statement()
            statement.set_sql("SELECT 42 AS answer")
            rows = statement.execute().fetch_all_arrow().column(0).to_pylist()
            session.close()
            return rows

        report(answer())
        sub = new_interpreter()
        run_in(sub, USE_MODULE)
        interpreters.destroy(sub)
        records.clear()
        report(answer())
        report(len(records) > 0)
    """, query=True, handler=True)
    assert reported[0] == [42]
    assert "one interpreter per process" in reported[1]["refused"]
    assert reported[2:] == [[42], True]


def test_isolated_sub_interpreter_is_refused_at_the_import(sea):
    """An interpreter with a lock of its own cannot load the module file; the
    refused attempt leaves the main interpreter free to use it."""
    reported = run_child(sea, """
        from kernel_c import module_file
        SETTINGS["module_file"] = str(module_file())
        sub = new_interpreter(isolated=True)
        run_in(sub, LOAD_MODULE_FILE)
        interpreters.destroy(sub)
        import selvandrix_sql_kernel as kernel
        session = kernel.Session(SETTINGS["base_url"], SETTINGS["http_path"], access_token=SETTINGS["token"])
        statement = session.statement()
        statement.set_sql("SELECT 42 AS answer")
        report(statement.execute().fetch_all_arrow().column(0).to_pylist())
        session.close()
    """)
    assert "selvandrix_sql_kernel" in reported[0] and "subinterpreters" in reported[0]
    assert reported[1] == [42]
