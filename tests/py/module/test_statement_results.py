"""ExecutedStatement: fetching results as pyarrow objects (compared with
DuckDB's own answer to the same SQL), the end of a result, counts of DML
statements, cancel, close, invalidation by a new execution, concurrent use and
the zero-copy hand-off, against the local SEA service."""
import datetime
import threading
import time

import duckdb
import pyarrow as pa
import pytest

from test_statement import in_daemon_thread

ROWS_SQL = ("SELECT i AS id, i * 2.5 AS scaled, 'row ' || i AS label, i % 3 = 0 AS thirds, "
            "CASE WHEN i % 5 = 0 THEN NULL ELSE i END AS sparse, DATE '2024-01-01' + CAST(i AS INT) AS day, "
            "CAST(i AS DECIMAL(12, 2)) / 4 AS quarter FROM range({n}) t(i) ORDER BY id")
NESTED_SQL = ("SELECT i AS id, [i, i + 1, NULL] AS items, {'a': i, 'b': 'x' || i} AS rec, "
              "MAP {'k' || i: i * 10} AS tags, [{'p': i}] AS recs FROM range(50) t(i) ORDER BY id")
# External links: every chunk is fetched from the storage endpoint.
LINKS = "/* sea: inline_limit_bytes=0 chunk_rows=700 batch_rows=300 links_per_page=2 */"
# With inline results only: a chain of inline chunks.
CHUNKS = "/* sea: inline_limit_bytes=0 chunk_rows=700 batch_rows=300 */"


def normalise(value):
    """Python values as DuckDB gives them: naive UTC timestamps, tuples as lists."""
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        return value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    if isinstance(value, dict):
        return {k: normalise(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [normalise(v) for v in value]
    return value


def rows_of(table):
    return [normalise(list(row.values())) for row in table.to_pylist(maps_as_pydicts="strict")]


def duckdb_rows(sql):
    return [normalise(list(row)) for row in duckdb.sql(sql).fetchall()]


def requests_for(sea, statement_id, method, suffix=""):
    return [e for e in sea.journal()
            if e.method == method and e.path.endswith(f"/statements/{statement_id}{suffix}")]


@pytest.fixture
def run(open_session):
    """run(sql, **session_kwargs): the ExecutedStatement of the SQL. The
    Statements live as long as the test."""
    statements = []
    sessions = {}

    def run_(sql, **session_kwargs):
        key = repr(sorted(session_kwargs.items()))
        if key not in sessions:
            sessions[key] = open_session(**session_kwargs)
        statement = sessions[key].statement()
        statement.set_sql(sql)
        statements.append(statement)
        return statement.execute()

    return run_


INLINE_ONLY = {"session_conf": {"morvelkast_enabled": "false"}}
RESULT_CASES = {
    "one inline chunk": (ROWS_SQL.format(n=1000), {}, 0),
    "nested columns": (NESTED_SQL, {}, 0),
    "external links": (ROWS_SQL.format(n=5000) + LINKS, {}, 8),
    "inline chunk chain": (ROWS_SQL.format(n=5000) + CHUNKS, INLINE_ONLY, 0),
    "empty": ("SELECT i AS id, 'x' AS label FROM range(0) t(i)", {}, 0),
}


@pytest.mark.parametrize("sql, session_kwargs, downloads", RESULT_CASES.values(), ids=RESULT_CASES.keys())
def test_results_equal_duckdbs_rows(sea, run, sql, session_kwargs, downloads):
    executed = run(sql, **session_kwargs)
    table = executed.fetch_all_arrow()
    assert isinstance(table, pa.Table)
    assert table.schema == executed.arrow_schema()
    assert rows_of(table) == duckdb_rows(sql)
    # Only this statement's downloads: an earlier test's background work may still land.
    fetched = [e.path for e in sea.journal("storage") if f"/results/{executed.statement_id}/" in e.path]
    assert len(fetched) == downloads, fetched
    assert executed.num_modified_rows is None


@pytest.mark.parametrize("frames", [1, 3], ids=["one LZ4 frame", "several LZ4 frames"])
@pytest.mark.parametrize("case", ["one inline chunk", "inline chunk chain", "external links"])
def test_streams_ended_without_their_end_of_stream_marker_read_whole(sea, run, case, frames):
    sea.settings(ipc_end_marker=0, lz4_frames=frames)
    sql, session_kwargs, downloads = RESULT_CASES[case]
    executed = run(sql, **session_kwargs)
    assert rows_of(executed.fetch_all_arrow()) == duckdb_rows(sql)


def test_nested_columns_keep_their_arrow_types(run):
    schema = run(NESTED_SQL).arrow_schema()
    assert schema.field("items").type == pa.list_(pa.int64())
    assert schema.field("rec").type == pa.struct([("a", pa.int64()), ("b", pa.string())])
    assert schema.field("tags").type == pa.map_(pa.string(), pa.int64())
    assert schema.field("recs").type == pa.list_(pa.struct([("p", pa.int64())]))


@pytest.mark.parametrize("session_kwargs, sql", [({}, ROWS_SQL.format(n=2500) + LINKS),
                                                 (INLINE_ONLY, ROWS_SQL.format(n=2500) + CHUNKS)],
                         ids=["external links", "inline chunk chain"])
def test_fetch_next_batch_to_the_end_and_beyond(sea, run, session_kwargs, sql):
    executed = run(sql, **session_kwargs)
    batches = []
    while (batch := executed.fetch_next_batch()) is not None:
        assert isinstance(batch, pa.RecordBatch) and batch.schema == executed.arrow_schema()
        batches.append(batch)
    assert len(batches) > 3
    assert rows_of(pa.Table.from_batches(batches)) == duckdb_rows(sql)
    # After the end, and the background close of the drained statement, nothing asks the service again.
    sea.wait_for(lambda e: e.method == "DELETE" and e.path.endswith("/statements/" + executed.statement_id))
    seen = len(sea.journal())
    assert executed.fetch_next_batch() is None
    assert executed.fetch_next_batch() is None
    rest = executed.fetch_all_arrow()
    assert rest.num_rows == 0 and rest.schema == executed.arrow_schema()
    assert len(sea.journal()) == seen


def test_fetch_all_arrow_after_some_batches_returns_the_rest(run):
    sql = ROWS_SQL.format(n=3000) + LINKS
    executed = run(sql)
    first = [executed.fetch_next_batch(), executed.fetch_next_batch()]
    rest = executed.fetch_all_arrow()
    assert rest.num_rows == 3000 - sum(b.num_rows for b in first)
    assert rows_of(pa.Table.from_batches(first)) + rows_of(rest) == duckdb_rows(sql)
    assert executed.fetch_next_batch() is None
    assert executed.fetch_all_arrow().num_rows == 0


def test_an_empty_result_keeps_its_schema(run):
    sql = "SELECT i AS id, 'x' AS label, [i] AS items FROM range(0) t(i)"
    executed = run(sql)
    assert executed.fetch_next_batch() is None
    table = executed.fetch_all_arrow()
    assert table.num_rows == 0
    assert table.schema == executed.arrow_schema()
    assert table.schema.names == ["id", "label", "items"]
    assert table.schema.field("items").type == pa.list_(pa.int64())


@pytest.mark.parametrize("sql, count", [
    ("INSERT INTO counted VALUES (1), (2), (3), (4)", 4),
    ("UPDATE counted SET a = a + 10 WHERE a > 2", 2),
    ("DELETE FROM counted WHERE a < 3", 2),
    ("SELECT COUNT(*) AS n FROM counted", None),
    ("CREATE TABLE other (a INT)", None),
])
def test_num_modified_rows(run, sql, count):
    run("CREATE TABLE IF NOT EXISTS counted (a INT)")
    run("DELETE FROM counted")
    run("INSERT INTO counted VALUES (1), (2), (3), (4)")
    executed = run(sql)
    assert executed.num_modified_rows == count
    executed.close()
    assert executed.num_modified_rows == count


def test_a_closed_executed_statement(kernel, sea, run):
    executed = run(ROWS_SQL.format(n=10))
    statement_id = executed.statement_id
    schema = executed.arrow_schema()
    assert repr(executed) == f'ExecutedStatement(statement_id="{statement_id}", state=open)'
    assert executed.close() is None
    assert len(requests_for(sea, statement_id, "DELETE")) == 1
    assert executed.close() is None
    assert len(requests_for(sea, statement_id, "DELETE")) == 1
    for call in (executed.fetch_next_batch, executed.fetch_all_arrow, executed.cancel):
        with pytest.raises(kernel.KernelError) as info:
            call()
        assert (info.value.code, info.value.message) == ("InvalidStatementHandle", "ExecutedStatement is closed")
    # What was copied out stays readable.
    assert executed.statement_id == statement_id
    assert executed.arrow_schema() == schema
    assert executed.num_modified_rows is None
    assert repr(executed) == f'ExecutedStatement(statement_id="{statement_id}", state=closed)'


def closed_before_read(statement_id):
    """The error of a statement that the service closed before its result was read."""
    return (f"Statement {statement_id} was closed on the service before its result was read: its result, and "
            "whether it completed, are unknown (a data change may or may not have been made)")


def count_rows(session, table):
    statement = session.statement()
    statement.set_sql(f"SELECT count(*) AS n FROM {table}")
    return statement.execute().fetch_all_arrow()["n"][0].as_py()


# (SQL, the state in which another client closes it, the rows of t afterwards)
CLOSED_BEFORE_READ = {
    "a SELECT closed while pending": ("SELECT * FROM sales /* sea: pending=3600 */", "PENDING", None),
    "a SELECT closed while running": ("SELECT * FROM sales /* sea: stay_running */", "RUNNING", None),
    "an INSERT closed before it ran": ("INSERT INTO t SELECT i FROM range(5) r(i) /* sea: pending=3600 */",
                                       "PENDING", 0),
    "an INSERT closed after it ran": ("INSERT INTO t SELECT i FROM range(5) r(i) /* sea: stay_running */",
                                      "RUNNING", 5),
}


@pytest.mark.parametrize("sql, state, rows", CLOSED_BEFORE_READ.values(), ids=CLOSED_BEFORE_READ.keys())
def test_a_statement_closed_before_its_result_was_read_is_an_error(kernel, sea, open_session, sql, state, rows):
    statement, observer = open_session().statement(), open_session()
    statement.set_sql("CREATE TABLE t (x INT)")
    statement.execute()
    statement.set_sql(sql)
    thread, outcome = in_daemon_thread(statement.execute)
    # The statement cannot end by itself: execute() is still waiting when the close comes.
    statement_id = sea.wait_for_statement(state)
    deadline = time.monotonic() + 20
    while rows and count_rows(observer, "t") < rows and time.monotonic() < deadline:
        time.sleep(0.02)
    sea.close_statement(statement_id)
    thread.join(20)
    error = outcome.get("error")
    assert isinstance(error, kernel.KernelError), outcome
    assert (error.code, error.message, error.query_id) == (
        "InvalidStatementHandle", closed_before_read(statement_id), statement_id)
    # The error cannot tell whether a data change was made.
    if rows is not None:
        assert count_rows(observer, "t") == rows
    # Closed by the service already: the kernel neither closes nor cancels it.
    assert len(requests_for(sea, statement_id, "DELETE")) == 1
    assert requests_for(sea, statement_id, "POST", "/cancel") == []


def test_a_failed_close_still_closes(kernel, sea, run):
    executed = run(ROWS_SQL.format(n=10))
    sea.script_fault(method="DELETE", path="/statements/", status=404, times=10)
    with pytest.raises(kernel.KernelError):
        executed.close()
    with pytest.raises(kernel.KernelError, match="^ExecutedStatement is closed$"):
        executed.fetch_next_batch()
    assert executed.close() is None


def test_a_new_execution_invalidates_the_earlier_result(kernel, open_session):
    statement = open_session().statement()
    statement.set_sql("SELECT 1 AS a")
    earlier = statement.execute()
    later = statement.execute()
    for call in (earlier.fetch_next_batch, earlier.fetch_all_arrow, earlier.cancel):
        with pytest.raises(kernel.KernelError) as info:
            call()
        assert info.value.code == "InvalidStatementHandle"
        assert info.value.message == ("executed-statement handle has been invalidated by a re-execute on its "
                                      "parent Statement")
    assert later.fetch_all_arrow().to_pylist() == [{"a": 1}]
    # Closing the statement invalidates its last result too.
    third = statement.execute()
    statement.close()
    with pytest.raises(kernel.KernelError) as info:
        third.fetch_next_batch()
    assert info.value.code == "InvalidStatementHandle"


def test_cancel_reaches_the_service_until_the_result_was_read(sea, run):
    unread = run(ROWS_SQL.format(n=10))
    assert unread.cancel() is None
    assert len(requests_for(sea, unread.statement_id, "POST", "/cancel")) == 1
    drained = run(ROWS_SQL.format(n=10))
    drained.fetch_all_arrow()
    assert drained.cancel() is None
    assert requests_for(sea, drained.statement_id, "POST", "/cancel") == []


def test_repr_escapes_the_statement_id(run):
    executed = run("SELECT 1 AS a")
    assert repr(executed) == 'ExecutedStatement(statement_id="{}", state=open)'.format(executed.statement_id)
    assert type(executed).__doc__.startswith("Python-facing executed statement handle. Owns the kernel\n")


def test_fetch_while_another_thread_drains_is_refused(sea, run):
    sql = ROWS_SQL.format(n=2100) + LINKS
    # The first chunk comes at once (execute() reads it); the later ones are slow.
    sea.script_fault(server="storage", method="GET", path="/results/[^/]+/[12]$", delay=1.0, times=2)
    executed = run(sql)
    outcome = {}

    def drain():
        outcome["table"] = executed.fetch_all_arrow()

    thread = threading.Thread(target=drain)
    thread.start()
    # Waits until the drain holds the result, however long the thread takes to start.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            repr(executed)
        except RuntimeError:
            break
        time.sleep(0.01)
    refused = {}
    for name, call in [("fetch_next_batch", executed.fetch_next_batch), ("cancel", executed.cancel),
                       ("arrow_schema", executed.arrow_schema), ("statement_id", lambda: executed.statement_id),
                       ("repr", lambda: repr(executed))]:
        try:
            call()
        except RuntimeError as error:
            refused[name] = str(error)
    thread.join()
    assert refused == {"fetch_next_batch": "Already borrowed", "cancel": "Already borrowed",
                       "arrow_schema": "Already mutably borrowed", "statement_id": "Already mutably borrowed",
                       "repr": "Already mutably borrowed"}
    # The drain was not disturbed.
    assert rows_of(outcome["table"]) == duckdb_rows(sql)


def test_batches_reach_pyarrow_without_a_copy(run):
    # A copy of the column data on the way to pyarrow, by pyarrow's import or
    # by Arrow C++, would be allocated from Arrow's default memory pool, which
    # the kernel and pyarrow share.
    executed = run("SELECT i AS id, i * 3 AS tripled FROM range(40000) t(i) /* sea: batch_rows=4000 */")
    kept = []
    for _ in range(5):
        before = pa.total_allocated_bytes()
        batch = executed.fetch_next_batch()
        grown = pa.total_allocated_bytes() - before
        kept.append(batch)
        assert batch.nbytes == 4000 * 16
        assert grown < batch.nbytes // 16, grown
        # The columns still sit back to back, as in the IPC message body they
        # were decoded from: no buffer was moved on the way.
        first, second = (column.buffers()[1] for column in batch.columns)
        assert second.address - first.address == first.size == 4000 * 8
    # The pool does see copies: a control.
    before = pa.total_allocated_bytes()
    copy = kept[0].take(pa.array(range(4000)))
    assert pa.total_allocated_bytes() - before >= copy.nbytes
