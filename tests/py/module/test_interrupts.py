"""Ctrl-C while a result is read or awaited interrupts the wait at once, as it
does for execute(). Each case runs in a child process that interrupts its own
main thread."""
import subprocess
import sys
import textwrap

import pytest

from hostile_proxy import STORAGE, HostileProxy

ROWS_SQL = "SELECT i AS id, 'v' || i AS label FROM range(3000) t(i) ORDER BY id"


def run_interrupted(base_url, sea, body):
    """Runs `body` in a child with `session` open; its call of interrupt_soon()
    has the main thread interrupted half a second later. Gives what the child
    reports."""
    script = textwrap.dedent("""
        import _thread, threading
        import selvandrix_sql_kernel as kernel

        def interrupt_soon():
            threading.Timer(0.5, _thread.interrupt_main).start()

        session = kernel.Session({base_url!r}, {http_path!r}, access_token={token!r})
        try:
        {body}
            print("not interrupted")
        except KeyboardInterrupt as interrupt:
            # Raised by the wait itself, not on top of a failure of the call.
            print("interrupted", repr(interrupt.__context__))
    """).format(base_url=base_url, http_path=sea.http_path, token=sea.token,
                body=textwrap.indent(textwrap.dedent(body), "    "))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip()


@pytest.mark.parametrize("read", [
    "result = statement.execute()\ninterrupt_soon()\nwhile result.fetch_next_batch() is not None: pass",
    "result = statement.execute()\ninterrupt_soon()\nresult.fetch_all_arrow()",
    "result = statement.submit().await_result()\ninterrupt_soon()\nresult.fetch_all_arrow()",
], ids=["fetch_next_batch", "fetch_all_arrow", "stream fetch_all_arrow"])
def test_ctrl_c_interrupts_a_stalled_download(sea, read):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)
    with HostileProxy(sea) as proxy:
        def stall(handler, method, path):
            if not path.startswith(STORAGE) or path.split("?")[0].endswith("/0"):
                return False  # chunk 0 comes: the first batch and the schema are there
            handler.rfile.read(1)  # until the client goes
            return True

        proxy.take = stall
        out = run_interrupted(proxy.base_url, sea, f"statement = session.statement()\n"
                                                   f"statement.set_sql({ROWS_SQL!r})\n{read}")
    assert out == "interrupted None"


def test_ctrl_c_interrupts_await_result_and_cancels_the_statement(sea):
    out = run_interrupted(sea.base_url, sea, """
        statement = session.statement()
        statement.set_sql("/* sea: stay_running */ SELECT 1")
        handle = statement.submit()
        interrupt_soon()
        handle.await_result()
    """)
    assert out == "interrupted None"
    assert [e for e in sea.journal() if e.method == "POST" and e.path.endswith("/cancel")]
