"""ResultStream: reading a result batch by batch or whole, concurrent use and
close, against the local SEA service."""
import logging
import threading
import time

import duckdb
import pyarrow as pa
import pytest

ROWS_SQL = "SELECT i AS id, 'v' || i AS label FROM range(3000) t(i) ORDER BY id"
EMPTY_SQL = "SELECT 1 AS one, 'x' AS text, 2.5::DOUBLE AS ratio WHERE false"


@pytest.fixture
def stream(open_session):
    """stream(sql): the result of sql as a ResultStream."""
    session = open_session()
    # Kept for the test's life: the server statement (and its links) stays
    # open until the test ends, whatever the test does with the stream.
    kept = []

    def open_(sql):
        statement = session.statement()
        statement.set_sql(sql)
        handle = statement.submit()
        kept.append((statement, handle))
        return handle.await_result()

    return open_


def expected_table():
    return duckdb.sql(ROWS_SQL).fetch_arrow_table()


def test_batches_until_the_end_then_none_again(stream, sea):
    sea.settings(batch_rows=400)
    result = stream(ROWS_SQL)
    batches = []
    while (batch := result.fetch_next_batch()) is not None:
        assert isinstance(batch, pa.RecordBatch)
        batches.append(batch)
    assert len(batches) > 1
    assert result.fetch_next_batch() is None

    table = pa.Table.from_batches(batches)
    assert table.to_pydict() == expected_table().to_pydict()
    rest = result.fetch_all_arrow()
    assert rest.num_rows == 0 and rest.schema == result.arrow_schema()


def test_fetch_all_after_partial_fetches_returns_the_rest(stream, sea):
    sea.settings(batch_rows=400)
    result = stream(ROWS_SQL)
    head = [result.fetch_next_batch(), result.fetch_next_batch()]
    rest = result.fetch_all_arrow()
    assert isinstance(rest, pa.Table)
    assert rest.schema == result.arrow_schema()
    whole = pa.Table.from_batches(head + rest.to_batches())
    assert whole.to_pydict() == expected_table().to_pydict()
    assert result.fetch_next_batch() is None
    assert result.fetch_all_arrow().num_rows == 0


def test_empty_result_keeps_its_schema(stream):
    result = stream(EMPTY_SQL)
    schema = result.arrow_schema()
    assert schema.names == ["one", "text", "ratio"]
    assert [field.type for field in schema] == [pa.int32(), pa.string(), pa.float64()]
    assert result.fetch_next_batch() is None
    assert result.fetch_next_batch() is None
    table = result.fetch_all_arrow()
    assert table.num_rows == 0 and table.schema == schema

    first_drain = stream(EMPTY_SQL).fetch_all_arrow()
    assert first_drain.num_rows == 0 and first_drain.schema == schema


def test_closed_stream(kernel, stream):
    result = stream(ROWS_SQL)
    schema = result.arrow_schema()
    assert repr(result) == "ResultStream(state=open)"
    assert result.close() is None
    assert result.close() is None
    assert repr(result) == "ResultStream(state=closed)"
    assert result.arrow_schema() == schema
    for method in (result.fetch_next_batch, result.fetch_all_arrow):
        with pytest.raises(kernel.KernelError) as raised:
            method()
        assert str(raised.value) == "ResultStream is closed"
        assert raised.value.code == "InvalidStatementHandle"


def test_concurrent_use_while_another_thread_drains(stream, sea):
    # A slow download of the last chunk keeps the drain busy (downloads start
    # when the result arrives, so the delay is scripted before).
    sea.settings(inline_limit_bytes=0, chunk_rows=500, batch_rows=250)
    sea.script_fault(server="storage", method="GET", path="/results/[^/]+/5$", delay=3)
    result = stream(ROWS_SQL)
    outcome = {}
    drainer = threading.Thread(target=lambda: outcome.update(table=result.fetch_all_arrow()))
    drainer.start()
    # Waits until the drain holds the stream, however long the thread takes to start.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            repr(result)
        except RuntimeError:
            break
        time.sleep(0.01)

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        result.fetch_next_batch()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        result.close()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        result.arrow_schema()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        repr(result)
    assert drainer.is_alive(), "the drain ended before the conflicting calls were made"

    drainer.join(30)
    assert outcome["table"].to_pydict() == expected_table().to_pydict()
    assert result.fetch_next_batch() is None


def test_close_releasing_the_last_run_time_reference_does_not_stall(kernel, sea, caplog):
    # The stream outlives its Session, so close() shuts the run time down while
    # a download is in flight; workers that log then need the interpreter lock.
    caplog.set_level(logging.DEBUG, logger="selvandrix")
    kernel.reset_logging()
    sea.settings(inline_limit_bytes=0, chunk_rows=500, batch_rows=250)
    sea.script_fault(server="storage", method="GET", path="/results/[^/]+/5$", delay=60)
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
    statement = session.statement()
    statement.set_sql(ROWS_SQL)
    handle = statement.submit()
    result = handle.await_result()
    session.close()
    del session, statement, handle

    started = time.monotonic()
    result.close()
    assert time.monotonic() - started < 30  # the download would take 60 s
    assert repr(result) == "ResultStream(state=closed)"


def test_class_cannot_be_instantiated(kernel):
    assert kernel.ResultStream.__doc__ == "Python-facing borrowed result stream."
    with pytest.raises(TypeError):
        kernel.ResultStream()
