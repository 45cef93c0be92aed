"""Clean ends: a result closed early sends nothing after its close and logs its
own cancellations quietly."""
import logging
import time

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
