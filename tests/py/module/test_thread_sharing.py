"""Which calls on one object may overlap from two threads, where other
modules do not show it: every call that takes a Statement alone, and the
Metadata calls, which share. While one call waits on the service (its request
held there), another call on the same object either goes through, or raises
RuntimeError at once and does nothing."""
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


def test_metadata_calls_overlap(sea, open_session):
    metadata = open_session().metadata()
    with waiting_on_the_service(sea, lambda: metadata.list_catalogs().fetch_all_arrow(),
                                method="POST", path="/statements$"):
        assert metadata.table_types().fetch_all_arrow().num_rows > 0
        assert metadata.list_schemas(catalog="market").fetch_all_arrow().num_rows > 0
