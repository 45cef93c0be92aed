"""ExecutedAsyncStatement: submit, status, await_result, fetch_result, cancel,
close and re-attaching by id, against the local SEA service."""
import gc
import logging
import time

import duckdb
import pytest

from test_statement import CANCEL_BOUND_S, CANCEL_SLACK_S, in_daemon_thread
from test_statement_results import closed_before_read

ROWS_SQL = ("SELECT i AS id, i * 3 AS tripled, 'row ' || i AS label, i % 7 = 0 AS sevens "
            "FROM range(5000) t(i) ORDER BY id")
FAILURE = dict(sql_state="42P01", error_code="TABLE_OR_VIEW_NOT_FOUND",
               message="[TABLE_OR_VIEW_NOT_FOUND] no such table SQLSTATE: 42P01")


@pytest.fixture
def submit():
    """submit(session, sql): the submitted statement's handle. The Statements
    live as long as the test."""
    statements = []

    def submit_(session, sql):
        statement = session.statement()
        statement.set_sql(sql)
        statements.append(statement)
        return statement.submit()

    return submit_


def wait_for_state(handle, wanted, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        state, failure = handle.status()
        if state == wanted or time.monotonic() > deadline:
            return state, failure
        time.sleep(0.05)


def table_rows(table):
    return list(zip(*(column.to_pylist() for column in table.columns)))


def requests_for(sea, statement_id, method, suffix=""):
    return [e for e in sea.journal()
            if e.method == method and e.path.endswith(f"/statements/{statement_id}{suffix}")]


def statement_requests(sea, statement_id):
    return [e for e in sea.journal() if f"/statements/{statement_id}" in e.path]


# ---------------------------------------------------------------- a statement's life


def test_status_runs_then_succeeds_and_result_equals_duckdb(open_session, sea, submit):
    sea.settings(batch_rows=700)
    handle = submit(open_session(), ROWS_SQL + " /* sea: delay=1 */")
    state, failure = handle.status()
    assert state in ("Pending", "Running") and failure is None
    assert wait_for_state(handle, "Succeeded") == ("Succeeded", None)

    table = handle.await_result().fetch_all_arrow()
    expected = duckdb.sql(ROWS_SQL)
    assert table.column_names == [column[0] for column in expected.description]
    assert table_rows(table) == expected.fetchall()


def test_fetch_result_refuses_a_running_statement_then_serves_the_finished_one(kernel, open_session, submit):
    handle = submit(open_session(), "SELECT 42 AS answer /* sea: delay=1.5 */")
    with pytest.raises(kernel.KernelError) as raised:
        handle.fetch_result()
    error = raised.value
    assert error.code == "InvalidArgument"
    assert handle.statement_id in str(error) and "not terminal yet" in str(error)

    assert wait_for_state(handle, "Succeeded")[0] == "Succeeded"
    # Every call asks the kernel again and gives a new stream.
    first, second = handle.fetch_result(), handle.fetch_result()
    assert first is not second
    assert first.fetch_all_arrow().to_pydict() == {"answer": [42]}
    assert second.fetch_all_arrow().to_pydict() == {"answer": [42]}


def test_await_result_blocks_until_the_statement_ends(open_session, submit):
    handle = submit(open_session(), "SELECT 7 AS seven /* sea: delay=1 */")
    started = time.monotonic()
    stream = handle.await_result()
    assert time.monotonic() - started > 0.5
    assert stream.fetch_all_arrow().to_pydict() == {"seven": [7]}


def test_failed_statement_reports_and_raises_the_services_error(kernel, open_session, submit):
    directives = " ".join(f'{name}="{value}"' for name, value in FAILURE.items())
    handle = submit(open_session(), f"SELECT 1 /* sea: {directives} */")

    state, failure = wait_for_state(handle, "Failed")
    assert state == "Failed"
    assert isinstance(failure, kernel.KernelError)
    assert (failure.code, failure.sql_state, failure.error_code) == (
        "SqlError", FAILURE["sql_state"], FAILURE["error_code"])
    assert failure.query_id == handle.statement_id

    with pytest.raises(kernel.KernelError) as raised:
        handle.await_result()
    assert (raised.value.code, raised.value.sql_state, raised.value.error_code) == (
        "SqlError", FAILURE["sql_state"], FAILURE["error_code"])
    assert str(raised.value) == str(failure)


def test_cancel_ends_the_statement_as_cancelled(kernel, open_session, sea, submit):
    handle = submit(open_session(), "SELECT 1 /* sea: stay_running */")
    assert handle.cancel() is None
    assert len(requests_for(sea, handle.statement_id, "POST", "/cancel")) == 1
    assert handle.status() == ("Cancelled", None)
    with pytest.raises(kernel.KernelError) as raised:
        handle.await_result()
    assert raised.value.code == "Cancelled"


def test_status_of_a_statement_the_service_closed(open_session, submit):
    handle = submit(open_session(), "SELECT 1 /* sea: end_closed */")
    assert wait_for_state(handle, "Closed") == ("Closed", None)


# (the handle that asks for the result, and how; who closes the statement)
CLOSED_BEFORE_READ = {
    "an attached handle awaits, the owner closes it while running": ("attached", "await_result", "owner"),
    "the owner awaits, another client closes it while running": ("owner", "await_result", "another client"),
    "an attached handle fetches, the owner closed it after success": ("attached", "fetch_result", "owner"),
    "the owner fetches, another client closed it after success": ("owner", "fetch_result", "another client"),
}


@pytest.mark.parametrize("reader, call, closer", CLOSED_BEFORE_READ.values(), ids=CLOSED_BEFORE_READ.keys())
def test_a_result_closed_before_it_was_read_is_an_error(kernel, sea, open_session, submit, reader, call, closer):
    awaits = call == "await_result"
    owner = submit(open_session(), "SELECT * FROM sales" + (" /* sea: stay_running */" if awaits else ""))
    statement_id = owner.statement_id
    handle = open_session().attach_async_statement(statement_id) if reader == "attached" else owner
    close = owner.close if closer == "owner" else lambda: sea.close_statement(statement_id)
    if awaits:
        # Closed once the waiting handle has polled the running statement.
        polled = len(requests_for(sea, statement_id, "GET"))
        thread, outcome = in_daemon_thread(getattr(handle, call))
        sea.wait_for(lambda e: e.method == "GET" and e.path.endswith(f"/statements/{statement_id}"),
                     count=polled + 1)
        close()
        thread.join(20)
    else:
        assert wait_for_state(owner, "Succeeded") == ("Succeeded", None)
        close()
        thread, outcome = in_daemon_thread(getattr(handle, call))
        thread.join(20)
    error = outcome.get("error")
    assert isinstance(error, kernel.KernelError), outcome
    assert (error.code, error.message, error.query_id) == (
        "InvalidStatementHandle", closed_before_read(statement_id), statement_id)
    assert handle.status() == ("Closed", None)
    # Closed by the service already: neither handle closes it again.
    handle.close()
    owner.close()
    assert len(requests_for(sea, statement_id, "DELETE")) == 1


def test_a_closed_answer_that_carries_its_result_is_read(sea, open_session, submit):
    handle = submit(open_session(), "SELECT * FROM sales /* sea: end_closed */")
    assert wait_for_state(handle, "Closed") == ("Closed", None)
    for call in (handle.await_result, handle.fetch_result):
        assert call().fetch_all_arrow().num_rows == 1000
    handle.close()
    assert requests_for(sea, handle.statement_id, "DELETE") == []


# ---------------------------------------------------------------- close


def test_close_is_idempotent_and_keeps_id_and_repr(kernel, open_session, sea, submit):
    handle = submit(open_session(), "SELECT 1")
    statement_id = handle.statement_id
    assert repr(handle) == f'ExecutedAsyncStatement(statement_id="{statement_id}", state=open)'

    assert handle.close() is None
    assert len(requests_for(sea, statement_id, "DELETE")) == 1
    assert handle.close() is None
    assert len(requests_for(sea, statement_id, "DELETE")) == 1

    assert handle.statement_id == statement_id
    assert repr(handle) == f'ExecutedAsyncStatement(statement_id="{statement_id}", state=closed)'


@pytest.mark.parametrize("method", ["status", "await_result", "fetch_result", "cancel"])
def test_methods_of_a_closed_handle_raise(kernel, open_session, sea, method, submit):
    handle = submit(open_session(), "SELECT 1")
    statement_id = handle.statement_id
    handle.close()
    # Only this statement's requests count: background work of earlier tests may still land.
    sent = len(statement_requests(sea, statement_id))
    with pytest.raises(kernel.KernelError) as raised:
        getattr(handle, method)()
    assert str(raised.value) == "ExecutedAsyncStatement is closed"
    assert raised.value.code == "InvalidStatementHandle"
    assert len(statement_requests(sea, statement_id)) == sent


def test_failed_close_still_closes_the_handle(kernel, open_session, sea, submit):
    handle = submit(open_session(), "SELECT 1")
    sea.script_fault(method="DELETE", path="/statements/", status=403)
    with pytest.raises(kernel.KernelError):
        handle.close()
    assert repr(handle).endswith("state=closed)")
    assert handle.close() is None


def test_releasing_an_unclosed_handle_closes_the_statement_in_the_background(open_session, sea, submit):
    handle = submit(open_session(), "SELECT 1")
    statement_id = handle.statement_id
    del handle
    gc.collect()
    sea.wait_for(lambda e: e.method == "DELETE" and e.path.endswith(f"/statements/{statement_id}"))
    assert len(requests_for(sea, statement_id, "DELETE")) == 1


def test_close_releasing_the_last_run_time_reference_does_not_stall(kernel, sea, caplog):
    # The handles outlive their Session, so the last close() shuts the run time
    # down while the background close of a released handle is in flight; that
    # task logs its cancellation, which needs the interpreter lock.
    caplog.set_level(logging.DEBUG, logger="selvandrix")
    kernel.reset_logging()
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
    handles = []
    for _ in range(2):
        statement = session.statement()
        statement.set_sql("SELECT 1")
        handles.append(statement.submit())
    released, last = handles
    session.close()
    del session, statement, handles
    sea.script_fault(method="DELETE", path="/statements/", delay=60)
    released_id = released.statement_id
    del released
    gc.collect()
    deadline = time.monotonic() + 2
    while not requests_for(sea, released_id, "DELETE") and time.monotonic() < deadline:
        time.sleep(0.01)

    started = time.monotonic()
    assert last.close() is None
    # The close in flight gets its grace (2 s), then is stopped: no wait for its 60 s.
    assert time.monotonic() - started < 30
    assert repr(last).endswith("state=closed)")


def test_close_while_await_result_blocks_is_refused(kernel, sea, open_session, submit):
    handle = submit(open_session(), "SELECT 1 /* sea: stay_running */")
    statement_id = handle.statement_id
    sea.clear_journal()
    thread, outcome = in_daemon_thread(handle.await_result)
    # It polls: the call is under way and waits.
    sea.wait_for(lambda e: e.method == "GET" and e.path.endswith(f"/statements/{statement_id}"))
    assert thread.is_alive()

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        handle.close()
    # Shared uses go on beside the waiting call.
    assert handle.status() == ("Running", None)
    handle.cancel()

    thread.join(15)
    assert not thread.is_alive()
    assert isinstance(outcome.get("error"), kernel.KernelError)
    assert outcome["error"].code == "Cancelled"
    assert handle.close() is None


# The service accepts the cancel (200) and never reports it.
UNCONFIRMED_CANCEL = {"running": "stay_running ignore_cancel", "pending": "pending=60 ignore_cancel"}


@pytest.mark.parametrize("canceller", ["handle", "statement"])
@pytest.mark.parametrize("directives", UNCONFIRMED_CANCEL.values(), ids=UNCONFIRMED_CANCEL.keys())
def test_a_cancel_the_service_never_confirms_still_ends_await_result(kernel, sea, open_session, directives,
                                                                       canceller):
    statement = open_session().statement()
    statement.set_sql(f"SELECT 1 /* sea: {directives} */")
    handle = statement.submit()
    statement_id = handle.statement_id
    thread, outcome = in_daemon_thread(handle.await_result)
    sea.wait_for(lambda e: e.method == "GET" and e.path.endswith(f"/statements/{statement_id}"))
    sent = time.monotonic()
    handle.cancel() if canceller == "handle" else statement.canceller().cancel()
    thread.join(CANCEL_BOUND_S + CANCEL_SLACK_S)
    ended = time.monotonic()
    if thread.is_alive():  # unblock the hung wait before failing
        sea.request("DELETE", f"/api/2.0/sql/statements/{statement_id}")
        thread.join(10)
    assert ended - sent < CANCEL_BOUND_S + CANCEL_SLACK_S
    error = outcome.get("error")
    assert isinstance(error, kernel.KernelError), outcome
    assert (error.code, error.query_id, str(error)) == (
        "Cancelled", statement_id, f"Statement {statement_id} was cancelled")
    assert len(requests_for(sea, statement_id, "POST", "/cancel")) == 1
    # Closed in the background, once: the handle's close sends nothing more.
    sea.wait_for(lambda e: e.method == "DELETE" and e.path.endswith(f"/statements/{statement_id}"), timeout=5)
    assert handle.close() is None
    assert len(requests_for(sea, statement_id, "DELETE")) == 1


# ---------------------------------------------------------------- re-attaching


def test_attach_from_another_session_sees_state_and_result(kernel, open_session, sea, submit):
    owner = submit(open_session(), "SELECT 5 AS five /* sea: delay=1 */")
    attached = open_session().attach_async_statement(owner.statement_id)
    assert attached.statement_id == owner.statement_id
    assert attached.status()[0] in ("Pending", "Running")
    assert attached.await_result().fetch_all_arrow().to_pydict() == {"five": [5]}
    assert attached.status() == ("Succeeded", None)

    sent = len(requests_for(sea, owner.statement_id, "POST", "/cancel"))
    with pytest.raises(kernel.KernelError) as raised:
        attached.cancel()
    assert raised.value.code == "InvalidArgument"
    assert "attached (read-only)" in str(raised.value)
    assert len(requests_for(sea, owner.statement_id, "POST", "/cancel")) == sent


def test_attach_to_a_closed_statement_reports_closed(open_session, submit):
    owner = submit(open_session(), "SELECT 1")
    owner.await_result()
    owner.close()
    attached = open_session().attach_async_statement(statement_id=owner.statement_id)
    assert attached.status() == ("Closed", None)


def test_attach_to_an_unknown_id_raises_not_found(kernel, open_session):
    with pytest.raises(kernel.KernelError) as raised:
        open_session().attach_async_statement("00000000-0000-0000-0000-000000000000")
    assert raised.value.code == "NotFound"


def test_class_cannot_be_instantiated(kernel):
    with pytest.raises(TypeError):
        kernel.ExecutedAsyncStatement()
