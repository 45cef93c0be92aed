"""What a signal handler raises while a module call waits is raised by that
call, whether or not Python logging handles the kernel's records meanwhile.

Each case runs in a child process. A proxy holds the one request the call under
test waits for; once it has arrived the test signals the child, then lets the
request go on: the signal lands inside the call, every time.
"""
import re
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from hostile_proxy import HostileProxy

ROWS_SQL = "SELECT i AS id FROM range(3000) t(i) ORDER BY id"

CHILD = """
import logging, signal, sys
import selvandrix_sql_kernel as kernel
BASE_URL, HTTP_PATH, TOKEN, HANDLER = sys.argv[1:5]

if HANDLER == "debug":
    class Keep(logging.Handler):
        def emit(self, record):
            self.format(record)
    logger = logging.getLogger("selvandrix.sql.kernel")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Keep())

def open_session():
    return kernel.Session(BASE_URL, HTTP_PATH, access_token=TOKEN)

{setup}
try:
    print("calling", flush=True)
{call}
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
print(outcome, flush=True)
"""

# (setup, the call, the method and path of the request the call waits for)
CALLS = {
    "Session()": ("", "open_session()", "POST", r"/sessions$"),
    "Session.close": ("session = open_session()", "session.close()", "DELETE", r"/sessions/"),
    "Metadata.list_catalogs": ("metadata = open_session().metadata()", "metadata.list_catalogs()",
                               "POST", r"/statements$"),
    "Metadata.list_tables": ("metadata = open_session().metadata()", "metadata.list_tables(catalog='market')",
                             "POST", r"/statements$"),
    "Statement.execute": ("statement = open_session().statement()\nstatement.set_sql('SELECT 1')",
                          "statement.execute()", "POST", r"/statements$"),
    "Statement.submit": ("statement = open_session().statement()\nstatement.set_sql('SELECT 1')",
                         "statement.submit()", "POST", r"/statements$"),
    "ExecutedAsyncStatement.status": (
        "statement = open_session().statement()\nstatement.set_sql('SELECT 1')\nhandle = statement.submit()",
        "handle.status()", "GET", r"/statements/[^/]+$"),
    "ExecutedAsyncStatement.await_result": (
        "statement = open_session().statement()\nstatement.set_sql('SELECT 1 -- sea: stay_running')\n"
        "handle = statement.submit()",
        "handle.await_result()", "GET", r"/statements/[^/]+$"),
    "ExecutedAsyncStatement.fetch_result": (
        "statement = open_session().statement()\nstatement.set_sql('SELECT 1')\nhandle = statement.submit()",
        "handle.fetch_result()", "GET", r"/statements/[^/]+$"),
    "ExecutedAsyncStatement.close": (
        "statement = open_session().statement()\nstatement.set_sql('SELECT 1 -- sea: stay_running')\n"
        "handle = statement.submit()",
        "handle.close()", "DELETE", r"/statements/"),
    "ExecutedStatement.fetch_next_batch": (
        f"statement = open_session().statement()\nstatement.set_sql({ROWS_SQL!r})\n"
        "executed = statement.execute()\nexecuted.fetch_next_batch()",
        "executed.fetch_next_batch()", "GET", r"^/_storage/.*/1$"),
    "ExecutedStatement.fetch_all_arrow": (
        f"statement = open_session().statement()\nstatement.set_sql({ROWS_SQL!r})\n"
        "executed = statement.execute()",
        "executed.fetch_all_arrow()", "GET", r"^/_storage/.*/1$"),
    "ExecutedStatement.close": (
        f"statement = open_session().statement()\nstatement.set_sql({ROWS_SQL!r})\n"
        "executed = statement.execute()",
        "executed.close()", "DELETE", r"/statements/"),
}


class HeldRequest:
    """Holds the first request of `method` whose path matches `pattern` until
    released; every other request goes through the proxy at once."""

    def __init__(self, method, pattern):
        self.method, self.pattern = method, re.compile(pattern)
        self.arrived, self.released = threading.Event(), threading.Event()
        self._taken = threading.Lock()

    def __call__(self, handler, method, path):
        if method == self.method and self.pattern.search(path.split("?")[0]) and self._taken.acquire(False):
            self.arrived.set()
            self.released.wait(60)
        return False  # forwarded as it is


def run_signalled(sea, setup, call, held, handler, signum, child_prelude=""):
    """Runs the child, sends `signum` once `held` has arrived; gives (exit status, stdout, stderr)."""
    script = CHILD.format(setup=child_prelude + textwrap.dedent(setup),
                          call=textwrap.indent(textwrap.dedent(call), "    "))
    with HostileProxy(sea) as proxy:
        proxy.take = held
        child = subprocess.Popen([sys.executable, "-c", script, proxy.base_url, sea.http_path, sea.token, handler],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The child is in the call once it has said so and the request is held.
            assert child.stdout.readline().strip() == "calling", "the child did not get to the call"
            while not held.arrived.wait(0.05):
                assert child.poll() is None, "the call never sent the request it is held on"
            child.send_signal(signum)
            held.released.set()
            out, err = child.communicate(timeout=60)
        finally:
            held.released.set()
            if child.poll() is None:
                child.kill()
                child.communicate()
    return child.returncode, out.strip(), err


@pytest.mark.parametrize("handler", ["none", "debug"])
@pytest.mark.parametrize("name", list(CALLS))
def test_ctrl_c_inside_a_call_is_raised_by_the_call(sea, name, handler):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)  # results in links, one chunk a request
    setup, call, method, path = CALLS[name]
    status, out, err = run_signalled(sea, setup, call, HeldRequest(method, path), handler, signal.SIGINT)
    assert (status, out) == (0, "interrupted"), err[-2000:]


@pytest.mark.parametrize("name", ["Metadata.list_catalogs", "ExecutedAsyncStatement.fetch_result", "Session()"])
def test_sys_exit_in_a_sigterm_handler_ends_the_process(sea, name):
    setup, call, method, path = CALLS[name]
    prelude = "signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(7))\n"
    status, out, err = run_signalled(sea, setup, call, HeldRequest(method, path), "debug", signal.SIGTERM,
                                     child_prelude=prelude)
    assert (status, out) == (7, ""), err[-2000:]
