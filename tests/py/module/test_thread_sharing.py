"""Which calls on one object may overlap from two threads. While one call of
an object waits on the service (its request held there), every other call on
the same object either goes through, or raises RuntimeError at once and does
nothing: "Already borrowed" beside a call that takes the object alone,
"Already mutably borrowed" for a sharing call beside one that takes it alone."""
import contextlib
import re
import threading

import pytest

BORROWED, MUTABLY = "Already borrowed", "Already mutably borrowed"


@contextlib.contextmanager
def waiting_on_the_service(sea, call, **fault):
    """Runs `call` on another thread; the block runs once the request that
    `fault` matches has reached the service, which holds it until the end."""
    sea.clear_journal()
    sea.script_fault(hold=True, **fault)
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # noqa: BLE001 - reported below
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    try:
        sea.wait_for(lambda e: e.method == fault["method"] and re.search(fault["path"], e.path))
        yield
    finally:
        sea.release_held()
        thread.join(60)
    assert not thread.is_alive(), "the call under way never ended"
    assert "error" not in outcome, outcome.get("error")


def assert_refused(calls, message):
    for name, call in calls.items():
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == message, name


def assert_shared(calls):
    for call in calls.values():
        call()


def test_statement_while_it_executes(sea, open_session):
    statement = open_session().statement()
    statement.set_sql("SELECT 1 AS one")
    with waiting_on_the_service(sea, lambda: statement.execute().fetch_all_arrow(),
                                method="POST", path="/statements$"):
        assert_refused({
            "set_sql": lambda: statement.set_sql("SELECT 2"), "set_row_limit": lambda: statement.set_row_limit(1),
            "set_query_tags": lambda: statement.set_query_tags({"k": "v"}),
            "bind_param": lambda: statement.bind_param(1, "1", "INT"),
            "bind_named_param": lambda: statement.bind_named_param("n", "1", "INT"),
            "execute": statement.execute, "submit": statement.submit, "close": statement.close,
        }, BORROWED)
        assert_refused({"canceller": statement.canceller}, MUTABLY)
    # Nothing of the refused calls took effect: the same SQL, no tags, no limit.
    assert statement.execute().fetch_all_arrow().to_pylist() == [{"one": 1}]
    posts = [e.json() for e in sea.journal() if e.method == "POST" and e.path.endswith("/statements")]
    assert [p["statement"] for p in posts] == ["SELECT 1 AS one"] * 2
    assert not {"row_limit", "query_tags", "parameters"} & set(posts[-1])


@pytest.fixture
def one_chunk_at_a_time(sea):
    """Results as links, one chunk per link and in memory: the second chunk is
    asked for only once a read has taken the first."""
    sea.settings(inline_limit_bytes=0, chunk_rows=100, links_per_page=1)
    return {"morvelkast_max_chunks_in_memory": "1", "morvelkast_link_prefetch_window": "1"}


def reading_calls(result):
    return {"fetch_next_batch": result.fetch_next_batch, "fetch_all_arrow": result.fetch_all_arrow,
            "close": result.close}


def test_executed_statement_while_it_is_read(sea, open_session, one_chunk_at_a_time):
    statement = open_session(session_conf=one_chunk_at_a_time).statement()
    statement.set_sql("SELECT * FROM sales")
    executed = statement.execute()
    with waiting_on_the_service(sea, executed.fetch_all_arrow, server="storage", method="GET", path="/1$"):
        assert_refused({**reading_calls(executed), "cancel": executed.cancel}, BORROWED)
        assert_refused({"statement_id": lambda: executed.statement_id,
                        "num_modified_rows": lambda: executed.num_modified_rows,
                        "arrow_schema": executed.arrow_schema}, MUTABLY)


def test_result_stream_while_it_is_read(sea, open_session, one_chunk_at_a_time):
    statement = open_session(session_conf=one_chunk_at_a_time).statement()
    statement.set_sql("SELECT * FROM sales")
    submitted = statement.submit()  # kept: its release would close the statement
    stream = submitted.await_result()
    with waiting_on_the_service(sea, stream.fetch_all_arrow, server="storage", method="GET", path="/1$"):
        assert_refused(reading_calls(stream), BORROWED)
        assert_refused({"arrow_schema": stream.arrow_schema}, MUTABLY)


def test_async_statement_while_it_is_awaited(sea, open_session):
    statement = open_session().statement()
    statement.set_sql("SELECT 1 AS one /* sea: pending=0.2 */")
    submitted = statement.submit()
    with waiting_on_the_service(sea, submitted.await_result, method="GET", path="/statements/[^/]+$"):
        assert_shared({"status": submitted.status, "statement_id": lambda: submitted.statement_id})
        assert_refused({"close": submitted.close}, BORROWED)


def test_session_while_it_attaches_and_while_it_closes(sea, open_session):
    session = open_session()
    statement = session.statement()
    statement.set_sql("SELECT 1 AS one")
    submitted = statement.submit()  # kept: its release would close the statement
    with waiting_on_the_service(sea, lambda: session.attach_async_statement(submitted.statement_id),
                                method="GET", path="/statements/[^/]+$"):
        assert_shared({"statement": session.statement, "metadata": session.metadata,
                       "session_id": lambda: session.session_id})
        assert_refused({"close": session.close}, BORROWED)
    with waiting_on_the_service(sea, session.close, method="DELETE", path="/sessions/"):
        assert_refused({"statement": session.statement, "metadata": session.metadata,
                        "session_id": lambda: session.session_id}, MUTABLY)
        assert_refused({"close": session.close}, BORROWED)


def test_metadata_calls_overlap(sea, open_session):
    metadata = open_session().metadata()
    with waiting_on_the_service(sea, lambda: metadata.list_catalogs().fetch_all_arrow(),
                                method="POST", path="/statements$"):
        assert metadata.table_types().fetch_all_arrow().num_rows > 0
        assert metadata.list_schemas(catalog="market").fetch_all_arrow().num_rows > 0
