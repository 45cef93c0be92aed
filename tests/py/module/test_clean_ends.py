"""Clean ends: a result closed early sends nothing after its close and logs its
own cancellations quietly; closes and deletes under way when the interpreter
exits are finished."""
import logging
import select
import socket
import subprocess
import sys
import textwrap
import time

from hostile_proxy import HostileProxy

ROWS_SQL = "SELECT i AS id, 'v' || i AS label FROM range(3000) t(i) ORDER BY id"


def test_result_closed_early_sends_nothing_after_its_close(kernel, sea, open_session, caplog):
    caplog.set_level(logging.DEBUG, logger="selvandrix")
    kernel.reset_logging()
    # 30 chunks, two links a page, storage slow enough that downloads and link
    # pages are in flight when the result is closed.
    sea.settings(inline_limit_bytes=0, chunk_rows=100, batch_rows=100, links_per_page=2)
    sea.script_fault(server="storage", method="GET", path="/results/", delay=0.3, times=100)
    session = open_session()
    statement = session.statement()
    statement.set_sql(ROWS_SQL)
    executed = statement.execute()
    assert executed.fetch_next_batch().num_rows == 100
    executed.close()
    time.sleep(1.5)

    journal = sea.journal()
    [close] = [e for e in journal if e.method == "DELETE" and "/statements/" in e.path]
    assert [(e.server, e.method, e.path) for e in journal if e.seq > close.seq] == []
    cancellations = [r for r in caplog.records if "cancelled" in r.getMessage().lower()]
    assert cancellations, "the close cancelled nothing: the test no longer shows what it should"
    assert [r.getMessage() for r in cancellations if r.levelno > logging.DEBUG] == []


def held_then_forwarded_if_still_wanted(delay):
    """A proxy hook: statement and session deletes wait `delay`, then go to the
    service only if the client still waits for the answer."""
    def take(handler, method, path):
        if method != "DELETE":
            return False
        time.sleep(delay)
        readable, _, _ = select.select([handler.connection], [], [], 0)
        gone = bool(readable) and not handler.connection.recv(1, socket.MSG_PEEK)
        return gone  # True: answered nothing

    return take


def test_closes_under_way_at_interpreter_exit_are_finished(sea):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)
    with HostileProxy(sea) as proxy:
        proxy.take = held_then_forwarded_if_still_wanted(0.5)
        script = textwrap.dedent(f"""
            import selvandrix_sql_kernel as kernel
            session = kernel.Session({proxy.base_url!r}, {sea.http_path!r}, access_token={sea.token!r})
            statement = session.statement()
            statement.set_sql({ROWS_SQL!r})
            assert statement.execute().fetch_all_arrow().num_rows == 3000  # its end closes the statement
            del statement, session  # deletes the session in the background
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]
    deletes = [(e.path.split("/")[-2], e.status) for e in sea.journal() if e.method == "DELETE"]
    assert ("statements", 200) in deletes
    assert ("sessions", 200) in deletes
