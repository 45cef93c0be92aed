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
    """Runs `body` in a child with `session` open; a timer interrupts the main
    thread after half a second. Prints what the child reports."""
    script = textwrap.dedent("""
        import _thread, threading
        import selvandrix_sql_kernel as kernel

        session = kernel.Session({base_url!r}, {http_path!r}, access_token={token!r})
        threading.Timer(0.5, _thread.interrupt_main).start()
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


@pytest.mark.parametrize("read", ["statement.execute().fetch_next_batch()",
                                  "statement.execute().fetch_all_arrow()",
                                  "statement.submit().await_result().fetch_all_arrow()"])
def test_ctrl_c_interrupts_a_stalled_download(sea, read):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)
    with HostileProxy(sea) as proxy:
        def stall(handler, method, path):
            if not path.startswith(STORAGE):
                return False
            handler.rfile.read(1)  # until the client goes
            return True

        proxy.take = stall
        out = run_interrupted(proxy.base_url, sea, f"""
            statement = session.statement()
            statement.set_sql({ROWS_SQL!r})
            {read}
        """)
    assert out == "interrupted None"


def test_ctrl_c_interrupts_await_result_and_cancels_the_statement(sea):
    out = run_interrupted(sea.base_url, sea, """
        statement = session.statement()
        statement.set_sql("/* sea: stay_running */ SELECT 1")
        statement.submit().await_result()
    """)
    assert out == "interrupted None"
    assert [e for e in sea.journal() if e.method == "POST" and e.path.endswith("/cancel")]
